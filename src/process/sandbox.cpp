#include "process/sandbox.h"

#include "process/failure.h"

#include <cerrno>

#if PMTU6_SANDBOX && defined(__linux__)
#include <sys/types.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#elif PMTU6_SANDBOX && defined(__FreeBSD__)
#include <sys/capsicum.h>
#elif PMTU6_SANDBOX && defined(__OpenBSD__)
#include <unistd.h>
#endif

namespace {

[[noreturn, maybe_unused]] void fail()
{
    fail_setup("sandbox", 1);
}

}  // namespace

#if PMTU6_SANDBOX && defined(__linux__)

const bool confinement_built = native_architecture < architecture_count;

namespace {

// The value an argument must have.
enum class must_be : std::uint8_t {
    probe_socket,
    listener,
    ipv4_listener,
    answer_socket,
    standard_output,
    standard_error,
    k
};

// What a rule asks of argument `arg`: nothing, that it is `value`, or that it
// has no bit outside `k`.
enum class test : std::uint8_t { none, equals, within };

struct rule {
    std::uint32_t k = 0;
    unsigned arg = 0;
    allowed_call allowed{};
    test check = test::none;
    must_be value{};
};

constexpr rule allow(allowed_call c)
{
    return {.allowed = c};
}

constexpr rule allow_on(allowed_call c, must_be descriptor)
{
    return {.allowed = c, .check = test::equals, .value = descriptor};
}

constexpr rule allow_bits(allowed_call c, unsigned arg, std::uint32_t bits)
{
    return {.k = bits, .arg = arg, .allowed = c, .check = test::within};
}

using c = allowed_call;

// What every confined process calls besides its sockets: the wait, the
// clock, its line, the C library's memory, and its exit.
constexpr rule every_process[] = {
    allow(c::poll),
    allow(c::ppoll),  // poll() where the system has no poll call
    allow(c::ppoll_time64),
    // the monotonic clock, where the vDSO falls back to the kernel
    allow(c::clock_gettime),
    allow(c::clock_gettime64),
    allow(c::restart_syscall),  // a wait resumed after the process was stopped
    // the result line, and perror's message should it be lost
    allow_on(c::write, must_be::standard_output),
    allow_on(c::write, must_be::standard_error),
    // malloc; no memory is ever made executable
    allow(c::brk),
    allow_bits(c::mmap, 2, PROT_READ | PROT_WRITE),
    allow_bits(c::mmap2, 2, PROT_READ | PROT_WRITE),
    allow(c::munmap),
    allow(c::mremap),
    // exit
    allow(c::rt_sigreturn),
    allow(c::exit_group),
    allow(c::exit),
};

// Everything the probe loop and the result line call on their sockets, and
// nothing else: the calls of confined.h.
constexpr rule probing[] = {
    allow_on(c::sendto, must_be::probe_socket),      // the probes
    allow_on(c::getsockopt, must_be::probe_socket),  // SO_ERROR before each probe
    // check a probe against the learned MTU, or give it a hop limit
    allow_on(c::setsockopt, must_be::probe_socket),
    // the MTU of a refused probe; the target's answers with their hop limit
    allow_on(c::recvmsg, must_be::probe_socket),
    allow_on(c::recvmsg, must_be::listener),        // an error with its hop limit
    allow_on(c::recvfrom, must_be::listener),       // peek at and read an error
    allow_on(c::recvfrom, must_be::ipv4_listener),  // and at ICMP about this host's tunnel
    allow_on(c::recvfrom, must_be::answer_socket),  // and at the target's own answers
};

// The server test's: its request and reset on the raw TCP socket (the probe
// socket's place), the Packet Too Big on the raw ICMPv6 socket (the answer
// socket's), and the server's packets as captured (the listener's).
constexpr rule server_testing[] = {
    allow_on(c::sendto, must_be::probe_socket),
    allow_on(c::sendto, must_be::answer_socket),
    allow_on(c::recvfrom, must_be::listener),
};

constexpr std::uint32_t argument_offset(unsigned arg, bool high, bool big_endian)
{
    const bool first_half = big_endian == high;
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * arg +
                                      (first_half ? 0 : 4));
}

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return {code, 0, 0, k};
}

constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no)
{
    return {code, yes, no, k};
}

constexpr auto load = BPF_LD | BPF_W | BPF_ABS;
constexpr auto equal = BPF_JMP | BPF_JEQ | BPF_K;
constexpr auto at_least = BPF_JMP | BPF_JGE | BPF_K;
constexpr auto give = BPF_RET | BPF_K;
constexpr std::uint32_t call_number = offsetof(seccomp_data, nr);
constexpr std::size_t rule_count =
    std::size(every_process) + std::max(std::size(probing), std::size(server_testing));
constexpr std::size_t run_rules = 4;
constexpr std::uint32_t x32_call_bit = 0x40000000U;

struct numbered {
    long number = 0;
    rule r;
};

// One architecture's rules by call number, in runs of a few: the program
// skips each run that cannot hold the call, so that neither a call nor the
// kernel's precomputation of the filter's answers walks every rule. Calls
// the architecture does not have are left out.
struct ruleset {
    std::array<numbered, rule_count> by_call{};
    std::size_t count = 0;

    constexpr ruleset(std::size_t arch, std::span<const rule> own)
    {
        for (const std::span<const rule> table : {std::span<const rule>(every_process), own}) {
            for (const rule& r : table) {
                if (const long number = number_of(r.allowed, arch); number != no_call) {
                    by_call[count++] = {number, r};
                }
            }
        }
        std::sort(by_call.begin(), by_call.begin() + static_cast<std::ptrdiff_t>(count),
                  [](const numbered& a, const numbered& b) { return a.number < b.number; });
    }

    // The end of the run that starts at `start`: never between two rules
    // for the same call.
    [[nodiscard]] constexpr std::size_t run_end(std::size_t start) const
    {
        std::size_t end = std::min(start + run_rules, count);
        while (end < count && by_call[end].number == by_call[end - 1].number) {
            ++end;
        }
        return end;
    }

    // A run's rules and the default after them.
    [[nodiscard]] constexpr std::size_t run_length(std::size_t start) const
    {
        std::size_t length = 1;
        for (std::size_t r = start; r < run_end(start); ++r) {
            const test check = by_call[r].r.check;
            length += check == test::equals ? 7 : check == test::within ? 6 : 2;
        }
        return length;
    }
};

// The descriptors the rules name, by must_be.
struct descriptors {
    int probe_socket;
    int listener;
    int ipv4_listener;
    int answer_socket;
};

constexpr void emit_rule(seccomp_program& p, const numbered& n, const architecture& arch,
                         const descriptors& fds)
{
    const rule& r = n.r;
    const auto number = static_cast<std::uint32_t>(n.number);
    auto& code = p.code;
    std::size_t& i = p.length;
    if (r.check == test::equals) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(fds.probe_socket),
                                        static_cast<std::uint32_t>(fds.listener),
                                        static_cast<std::uint32_t>(fds.ipv4_listener),
                                        static_cast<std::uint32_t>(fds.answer_socket),
                                        1,
                                        2,
                                        r.k};
        code[i++] = jump(equal, number, 0, 6);
        code[i++] = statement(load, argument_offset(r.arg, false, arch.big_endian));
        code[i++] = jump(equal, values[static_cast<int>(r.value)], 0, 3);
        code[i++] = statement(load, argument_offset(r.arg, true, arch.big_endian));
        code[i++] = jump(equal, 0, 0, 1);
        code[i++] = statement(give, SECCOMP_RET_ALLOW);
        code[i++] = statement(load, call_number);
    } else if (r.check == test::within) {
        code[i++] = jump(equal, number, 0, 5);
        code[i++] = statement(load, argument_offset(r.arg, false, arch.big_endian));
        code[i++] = statement(BPF_ALU | BPF_AND | BPF_K, ~r.k);
        code[i++] = jump(equal, 0, 0, 1);
        code[i++] = statement(give, SECCOMP_RET_ALLOW);
        code[i++] = statement(load, call_number);
    } else {
        code[i++] = jump(equal, number, 0, 1);
        code[i++] = statement(give, SECCOMP_RET_ALLOW);
    }
}

// The filter: a foreign architecture or ABI kills the process; an allowed call
// goes through; every other call fails with EPERM.
constexpr seccomp_program make_program(std::size_t arch_index, const descriptors& fds,
                                       std::span<const rule> own = probing)
{
    const architecture& arch = architectures[arch_index];
    const ruleset rs(arch_index, own);
    seccomp_program p{};
    auto& code = p.code;
    std::size_t& i = p.length;
    code[i++] = statement(load, offsetof(seccomp_data, arch));
    code[i++] = jump(equal, arch.audit, 1, 0);
    code[i++] = statement(give, SECCOMP_RET_KILL_PROCESS);
    code[i++] = statement(load, call_number);
    if (arch.x32) {
        code[i++] = jump(at_least, x32_call_bit, 0, 1);
        code[i++] = statement(give, SECCOMP_RET_KILL_PROCESS);
    }
    for (std::size_t start = 0; start < rs.count; start = rs.run_end(start)) {
        const std::size_t end = rs.run_end(start);
        if (end < rs.count) {  // a call past this run skips it
            const auto past = static_cast<std::uint32_t>(rs.by_call[end].number);
            code[i++] = jump(at_least, past, static_cast<std::uint8_t>(rs.run_length(start)), 0);
        }
        for (std::size_t r = start; r < end; ++r) {
            emit_rule(p, rs.by_call[r], arch, fds);
        }
        code[i++] = statement(give, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    }
    return p;
}

// Jumps are 8 bits wide: every architecture's program is short enough for
// any of them, and fits its array.
constexpr bool every_program_fits()
{
    for (std::size_t arch = 0; arch < architecture_count; ++arch) {
        for (const std::span<const rule> own :
             {std::span<const rule>(probing), std::span<const rule>(server_testing)}) {
            if (make_program(arch, {3, 4, 5, 6}, own).length >= seccomp_program{}.code.size()) {
                return false;
            }
        }
    }
    return true;
}
static_assert(every_program_fits());

// Without an IPv4 listener, or a socket the target answers on, its rule
// names the ICMPv6 listener again.
descriptors named(int probe_socket, int listener, int ipv4_listener, int answer_socket)
{
    return {probe_socket, listener, ipv4_listener >= 0 ? ipv4_listener : listener,
            answer_socket >= 0 ? answer_socket : listener};
}

}  // namespace

seccomp_program confinement_program(std::size_t arch, int probe_socket, int listener,
                                    int ipv4_listener, int answer_socket)
{
    return make_program(arch, named(probe_socket, listener, ipv4_listener, answer_socket));
}

seccomp_program server_confinement_program(std::size_t arch, int raw_tcp, int capture, int icmp6)
{
    return make_program(arch, {raw_tcp, capture, capture, icmp6}, server_testing);
}

namespace {

void install(const seccomp_program& program)
{
    const sock_fprog filter{static_cast<unsigned short>(program.length),
                            const_cast<sock_filter*>(program.code.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fail();
    }
}

}  // namespace

void confine(int probe_socket, int listener, int ipv4_listener, int answer_socket)
{
    if constexpr (native_architecture < architecture_count) {
        install(make_program(native_architecture,
                             named(probe_socket, listener, ipv4_listener, answer_socket)));
    }
}

void confine_server_test(int raw_tcp, int capture, int icmp6)
{
    if constexpr (native_architecture < architecture_count) {
        install(server_confinement_program(native_architecture, raw_tcp, capture, icmp6));
    }
}

#elif PMTU6_SANDBOX && defined(__FreeBSD__)

const bool confinement_built = true;

// Capability mode: the open descriptors still work; no new one can be made
// from a name or an address.
void confine(int /*probe_socket*/, int /*listener*/, int /*ipv4_listener*/, int /*answer_socket*/)
{
    if (cap_enter() != 0) {
        fail();
    }
}

void confine_server_test(int /*raw_tcp*/, int /*capture*/, int /*icmp6*/)
{
    confine(-1, -1, -1);
}

#elif PMTU6_SANDBOX && defined(__OpenBSD__)

const bool confinement_built = true;

void confine(int /*probe_socket*/, int /*listener*/, int /*ipv4_listener*/, int /*answer_socket*/)
{
    if (pledge("stdio", nullptr) != 0) {
        fail();
    }
}

void confine_server_test(int /*raw_tcp*/, int /*capture*/, int /*icmp6*/)
{
    confine(-1, -1, -1);
}

#else

const bool confinement_built = false;

void confine(int /*probe_socket*/, int /*listener*/, int /*ipv4_listener*/, int /*answer_socket*/)
{
}

void confine_server_test(int /*raw_tcp*/, int /*capture*/, int /*icmp6*/)
{
}

#endif
