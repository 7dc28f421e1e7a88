#include "process/sandbox.h"

#include "path/listener.h"
#include "process/privileges.h"
#include "path/probe.h"
#include "host/route.h"

#include <sys/types.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>
#ifdef __linux__
#include <sys/syscall.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#endif

namespace {

#if PMTU6_SANDBOX
// Runs `body` in a child process; returns its wait status.
template <typename F> int in_child(F body)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());  // no exit handlers: a sanitizer's would need what is refused
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// What a confined call may use: the tool's own sockets and one more
// descriptor that was open before the confinement.
struct tool_sockets {
    int probe = -1;
    int listener = -1;
    int ipv4_listener = -1;
    int spare = -1;
    reply_filter filter;
};

// The tool's own setup towards ::1, then the confinement.
tool_sockets confined_tool()
{
    tool_sockets tool;
    const raw_socket raw = open_raw_socket();
    tool.ipv4_listener = open_ipv4_listener();
    drop_privileges();
    tool.probe = open_probe_socket("::1");
    honour_configured_mtu(tool.probe);
    tool.listener = open_listener(raw);
    const std::unique_ptr<reply_filter, decltype(&free)> filter(make_reply_filter(tool.probe),
                                                                &free);
    tool.filter = *filter;
    keep_only_replies(tool.listener, tool.filter);
    keep_only_ipv4_replies(tool.ipv4_listener, tool.filter);
    int spare[2] = {-1, -1};
    (void)pipe(spare);
    tool.spare = spare[1];
    confine(tool.probe, tool.listener, tool.ipv4_listener);
    return tool;
}

#if defined(__linux__) && defined(__x86_64__)
// A call through the i386 ABI, as a 32-bit program makes it.
long i386_call(long number)
{
    long result = number;
    asm volatile("int $0x80" : "+a"(result) : : "memory", "r8", "r9", "r10", "r11");
    return result;
}
constexpr long i386_getpid = 20;
#endif

enum class outcome { refused, works, killed };

#ifdef __s390x__
// Only old_mmap, whose protection sits behind a pointer where no filter can
// check it: refused, and malloc has brk.
constexpr outcome plain_map = outcome::refused;
#else
constexpr outcome plain_map = outcome::works;
#endif

// Exit statuses of a confined child; none of them can be mistaken for a
// program that the child became.
constexpr int went_through = 42;
constexpr int refused_eperm = 43;
constexpr int failed_otherwise = 44;

struct confined_call {
    const char* name;
    outcome expected;
    bool (*call)(const tool_sockets&);  // true when the call went through
};

const confined_call confined_calls[] = {
    {"open a file", outcome::refused,
     [](const tool_sockets&) { return open("/etc/hostname", O_RDONLY) >= 0; }},
    {"create a socket", outcome::refused,
     [](const tool_sockets&) { return socket(AF_INET6, SOCK_DGRAM, 0) >= 0; }},
    {"execute a program", outcome::refused,
     [](const tool_sockets&) {
         char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
         return execve("/bin/true", argv, environ) >= 0;
     }},
    {"fork", outcome::refused,
     [](const tool_sockets&) {
         const pid_t forked = fork();
         if (forked == 0) {
             _exit(0);
         }
         return forked >= 0;
     }},
    {"send on the listener", outcome::refused,
     [](const tool_sockets& t) {
         sockaddr_in6 loopback{};
         loopback.sin6_family = AF_INET6;
         loopback.sin6_addr = in6addr_loopback;
         const char echo[8] = {static_cast<char>(128)};
         return sendto(t.listener, echo, sizeof echo, 0,
                       reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) >= 0;
     }},
    {"set an option of the listener", outcome::refused,
     [](const tool_sockets& t) {
         const int on = 1;
         return setsockopt(t.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) >= 0;
     }},
#ifdef __linux__
    {"read the IPv4 listener", outcome::works,
     [](const tool_sockets& t) {
         std::array<char, 64> datagram{};
         return recv(t.ipv4_listener, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0 ||
                errno == EAGAIN;
     }},
    {"send on the IPv4 listener", outcome::refused,
     [](const tool_sockets& t) {
         sockaddr_in loopback{};
         loopback.sin_family = AF_INET;
         loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         const char echo[8] = {8};
         return sendto(t.ipv4_listener, echo, sizeof echo, 0,
                       reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) >= 0;
     }},
    {"write on the IPv4 listener", outcome::refused,
     [](const tool_sockets& t) { return write(t.ipv4_listener, "x", 1) >= 0; }},
    {"set an option of the IPv4 listener", outcome::refused,
     [](const tool_sockets& t) {
         const int on = 1;
         return setsockopt(t.ipv4_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) >= 0;
     }},
#endif
    {"write on the probe socket", outcome::refused,
     [](const tool_sockets& t) { return write(t.probe, "x", 1) >= 0; }},
    {"write on another descriptor", outcome::refused,
     [](const tool_sockets& t) { return write(t.spare, "x", 1) >= 0; }},
    {"write on standard input", outcome::refused,
     [](const tool_sockets&) { return write(0, "", 0) >= 0; }},
    {"write on standard error", outcome::works,
     [](const tool_sockets&) { return write(2, "", 0) >= 0; }},
    {"ioctl other than the terminal query", outcome::refused,
     [](const tool_sockets& t) {
         int queued = 0;
         return ioctl(t.listener, FIONREAD, &queued) >= 0;
     }},
    {"map executable memory", outcome::refused,
     [](const tool_sockets&) {
         return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
                MAP_FAILED;
     }},
    {"map memory", plain_map,
     [](const tool_sockets&) {
         return mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
                MAP_FAILED;
     }},
    // ::1 answers a probe with Port Unreachable.
    {"probe and read the answer", outcome::works,
     [](const tool_sockets& t) {
         return send_probe(t.probe, 1500) == send_result::sent &&
                wait_for_reply(t.listener, t.filter) && read_reply(t.listener, t.filter).mtu == -1;
     }},
#if defined(__linux__) && defined(__x86_64__)
    {"a call through the x32 ABI", outcome::killed,
     [](const tool_sockets&) { return syscall(SYS_getpid | 0x40000000) >= 0; }},
    {"a call through the i386 ABI", outcome::killed,
     [](const tool_sockets&) { return i386_call(i386_getpid) >= 0; }},
#endif
};

bool needs_root()
{
    if (geteuid() == 0) {
        return false;
    }
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::strcmp(ci, "true") == 0) {
        ADD_FAILURE() << "CI=true: the confinement test needs root for the raw socket";
    }
    return true;
}

TEST(Confine, NothingButProbingIsLeft)
{
    if (!confinement_built) {
        GTEST_SKIP() << "built without confinement";
    }
    if (needs_root()) {
        GTEST_SKIP() << "needs root for the raw socket";
    }
    for (const auto& row : confined_calls) {
#if defined(__linux__) && defined(__x86_64__)
        if (std::strstr(row.name, "i386") != nullptr &&
            in_child([] { return i386_call(i386_getpid) == getpid() ? 0 : 1; }) != 0) {
            continue;  // this system runs no i386 calls, confined or not
        }
#endif
        const int status = in_child([&row] {
            const tool_sockets tool = confined_tool();
            errno = 0;
            if (row.call(tool)) {
                return went_through;
            }
            return errno == EPERM ? refused_eperm : failed_otherwise;
        });
        if (row.expected == outcome::killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
                << row.name << ": status " << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << row.name << ": signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status),
                      row.expected == outcome::works ? went_through : refused_eperm)
                << row.name << " (" << went_through << " went through, " << refused_eperm
                << " EPERM, " << failed_otherwise << " another error)";
        }
    }
}

#ifdef __linux__
// One call as the kernel of `arch` lays it out: 32-bit words of seccomp_data
// in that architecture's byte order.
struct call_image {
    std::array<std::uint8_t, sizeof(seccomp_data)> bytes{};
    bool big_endian = false;

    void put(std::size_t offset, std::uint64_t value, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t shift = 8 * (big_endian ? size - 1 - i : i);
            bytes[offset + i] = static_cast<std::uint8_t>(value >> shift);
        }
    }
    [[nodiscard]] std::uint32_t word(std::size_t offset) const
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t shift = 8 * (big_endian ? 3 - i : i);
            value |= static_cast<std::uint32_t>(bytes[offset + i]) << shift;
        }
        return value;
    }
};

call_image image_of(const architecture& arch, std::uint32_t audit, long number,
                    const std::array<std::uint64_t, 6>& args)
{
    call_image image;
    image.big_endian = arch.big_endian;
    image.put(offsetof(seccomp_data, nr), static_cast<std::uint32_t>(number), 4);
    image.put(offsetof(seccomp_data, arch), audit, 4);
    for (std::size_t i = 0; i < args.size(); ++i) {
        image.put(offsetof(seccomp_data, args) + 8 * i, args[i], 8);
    }
    return image;
}

// Runs a classic-BPF program over one call, as the kernel does; fails on an
// instruction it does not know.
std::uint32_t run_filter(const seccomp_program& program, const call_image& call)
{
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < program.length; ++pc) {
        const sock_filter& i = program.code[pc];
        switch (i.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (i.k + sizeof a > call.bytes.size()) {
                ADD_FAILURE() << "load beyond the call at " << pc;
                return 0;
            }
            a = call.word(i.k);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            a &= i.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += a == i.k ? i.jt : i.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += a >= i.k ? i.jt : i.jf;
            break;
        case BPF_RET | BPF_K:
            return i.k;
        default:
            ADD_FAILURE() << "instruction " << i.code << " at " << pc;
            return 0;
        }
    }
    ADD_FAILURE() << "the program runs off its end";
    return 0;
}

constexpr long none = -1;

// Each architecture's numbers for the calls the confined loop makes and for
// some it must not make, from its kernel's unistd header. `map`: mmap where
// it takes its arguments in registers (mmap2 on 32-bit), none where only
// old_mmap exists; `poll`: poll, or ppoll where there is none.
struct numbers {
    const char* arch;
    long sendto, recvfrom, recvmsg, getsockopt, setsockopt, poll, write, map;
    long socket, connect, openat, execve, clone, socketcall, getpid, old_mmap;
};
constexpr numbers every_architecture[] = {
    {"x86_64", 44, 45, 47, 55, 54, 7, 1, 9, 41, 42, 257, 59, 56, none, 39, none},
    {"i386", 369, 371, 372, 365, 366, 168, 4, 192, 359, 362, 295, 11, 120, 102, 20, 90},
    {"aarch64", 206, 207, 212, 209, 208, 73, 64, 222, 198, 203, 56, 221, 220, none, 172, none},
    {"arm", 290, 292, 297, 295, 294, 168, 4, 192, 281, 283, 322, 11, 120, none, 20, none},
    {"riscv64", 206, 207, 212, 209, 208, 73, 64, 222, 198, 203, 56, 221, 220, none, 172, none},
    {"ppc64le", 335, 337, 342, 340, 339, 167, 4, 90, 326, 328, 286, 11, 120, 102, 20, none},
    {"s390x", 369, 371, 372, 365, 366, 168, 4, none, 359, 362, 288, 11, 120, 102, 20, 90},
    {"mips64el", 5043, 5044, 5046, 5054, 5053, 5007, 5001, 5009, 5040, 5041, 5247, 5057, 5055, none,
     5038, none},
};

// The program built for each architecture, over calls no test process can
// make: the calls the confined loop makes go through, others fail, a
// foreign architecture is killed, and an argument counts whole.
TEST(Confine, ProgramJudgesEveryArchitectureAndArgument)
{
    if (!confinement_built) {
        GTEST_SKIP() << "built without confinement";
    }
    constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
    constexpr std::uint32_t killed = SECCOMP_RET_KILL_PROCESS;
    ASSERT_EQ(std::size(every_architecture), architecture_count);
    for (std::size_t index = 0; index < architecture_count; ++index) {
        const architecture& arch = architectures[index];
        const numbers& n = every_architecture[index];
        ASSERT_STREQ(arch.name, n.arch);
        const architecture& other = architectures[(index + 1) % architecture_count];
        const struct {
            const char* name;
            long call;
            std::array<std::uint64_t, 6> args;
            std::uint32_t action;
            std::uint32_t audit = 0;  // 0: the architecture's own
        } cases[] = {
            {"send on the probe socket", n.sendto, {3}, allowed},
            {"send on the listener", n.sendto, {4}, refused},
            {"read the listener", n.recvfrom, {4}, allowed},
            {"read the IPv4 listener", n.recvfrom, {5}, allowed},
            {"send on the IPv4 listener", n.sendto, {5}, refused},
            {"read another descriptor", n.recvfrom, {6}, refused},
            {"read the probe socket of UDP probes", n.recvfrom, {3}, refused},
            {"send on the probe socket with a high half set", n.sendto, {3 | 1ULL << 32}, refused},
            {"the MTU of a refused probe", n.recvmsg, {3}, allowed},
            {"an error with the hop limit it came with", n.recvmsg, {4}, allowed},
            {"another descriptor's messages", n.recvmsg, {6}, refused},
            {"the probe socket's pending error", n.getsockopt, {3}, allowed},
            {"the check of a probe", n.setsockopt, {3}, allowed},
            {"an option of the listener", n.setsockopt, {4}, refused},
            {"the wait", n.poll, {}, allowed},
            {"write on standard output", n.write, {1}, allowed},
            {"write on standard error", n.write, {2}, allowed},
            {"write on the probe socket", n.write, {3}, refused},
            {"readable memory", n.map, {0, 4096, PROT_READ | PROT_WRITE}, allowed},
            {"executable memory", n.map, {0, 4096, PROT_READ | PROT_EXEC}, refused},
            {"memory through a pointer", n.old_mmap, {0, 4096, PROT_READ | PROT_WRITE}, refused},
            {"create a socket", n.socket, {AF_INET6}, refused},
            {"connect", n.connect, {3}, refused},
            {"open a file", n.openat, {}, refused},
            {"execute a program", n.execve, {}, refused},
            {"fork", n.clone, {}, refused},
            {"any socket call through the multiplexer", n.socketcall, {9}, refused},
            {"getpid", n.getpid, {}, refused},
            {"another architecture's sendto", n.sendto, {3}, killed, other.audit},
            {"another architecture's write", n.write, {1}, killed, other.audit},
        };
        const auto program = confinement_program(index, 3, 4, 5);
        for (const auto& c : cases) {
            if (c.call == none) {
                continue;
            }
            const auto image = image_of(arch, c.audit != 0 ? c.audit : arch.audit, c.call, c.args);
            EXPECT_EQ(run_filter(program, image), c.action) << arch.name << ": " << c.name;
        }
        // TCP and Echo probes: the target answers on the probe socket.
        const auto answered = confinement_program(index, 3, 4, 5, 3);
        const auto read_probe_socket = image_of(arch, arch.audit, n.recvfrom, {3});
        EXPECT_EQ(run_filter(answered, read_probe_socket), allowed) << arch.name;
        EXPECT_EQ(run_filter(answered, image_of(arch, arch.audit, n.recvfrom, {6})), refused)
            << arch.name;
        // The server test: its request and reset, its Packet Too Big, what it
        // captures; nothing else of its sockets.
        const auto server = server_confinement_program(index, 3, 4, 5);
        const struct {
            const char* name;
            long call;
            std::uint64_t fd;
            std::uint32_t action;
        } server_cases[] = {
            {"the request", n.sendto, 3, allowed},
            {"the Packet Too Big", n.sendto, 5, allowed},
            {"what it captures", n.recvfrom, 4, allowed},
            {"send on the capture", n.sendto, 4, refused},
            {"read the raw TCP socket", n.recvfrom, 3, refused},
            {"an option of the raw TCP socket", n.setsockopt, 3, refused},
            {"connect", n.connect, 3, refused},
            {"the wait", n.poll, 0, allowed},
        };
        for (const auto& c : server_cases) {
            if (c.call != none) {
                EXPECT_EQ(run_filter(server, image_of(arch, arch.audit, c.call, {c.fd})), c.action)
                    << arch.name << ": server test, " << c.name;
            }
        }
        if (arch.x32) {
            const auto x32 = image_of(arch, arch.audit, n.getpid | 0x40000000, {});
            EXPECT_EQ(run_filter(program, x32), killed) << arch.name << ": x32 getpid";
        }
    }
}

// This build's own architecture: the table's numbers are the system's.
TEST(Confine, TableHoldsThisSystemsNumbers)
{
    if (native_architecture == architecture_count) {
        GTEST_SKIP() << "an architecture the filter does not know";
    }
    const numbers& n = every_architecture[native_architecture];
    const std::pair<long, long> calls[] = {
        {n.sendto, SYS_sendto},         {n.recvfrom, SYS_recvfrom},     {n.recvmsg, SYS_recvmsg},
        {n.getsockopt, SYS_getsockopt}, {n.setsockopt, SYS_setsockopt}, {n.write, SYS_write},
        {n.socket, SYS_socket},         {n.connect, SYS_connect},       {n.openat, SYS_openat},
        {n.execve, SYS_execve},         {n.clone, SYS_clone},           {n.getpid, SYS_getpid},
    };
    for (const auto& [table, system] : calls) {
        EXPECT_EQ(table, system);
    }
    using c = allowed_call;
    const auto allowed = [](allowed_call call) { return number_of(call, native_architecture); };
    const std::pair<long, long> allowed_calls[] = {
        {allowed(c::sendto), SYS_sendto},
        {allowed(c::getsockopt), SYS_getsockopt},
        {allowed(c::setsockopt), SYS_setsockopt},
        {allowed(c::recvmsg), SYS_recvmsg},
        {allowed(c::recvfrom), SYS_recvfrom},
        {allowed(c::ppoll), SYS_ppoll},
#ifdef SYS_poll
        {allowed(c::poll), SYS_poll},
#endif
        {allowed(c::clock_gettime), SYS_clock_gettime},
        {allowed(c::restart_syscall), SYS_restart_syscall},
        {allowed(c::write), SYS_write},
        {allowed(c::brk), SYS_brk},
        {allowed(c::munmap), SYS_munmap},
        {allowed(c::mremap), SYS_mremap},
        {allowed(c::rt_sigreturn), SYS_rt_sigreturn},
        {allowed(c::exit_group), SYS_exit_group},
        {allowed(c::exit), SYS_exit},
    };
    for (const auto& [table, system] : allowed_calls) {
        EXPECT_EQ(table, system);
    }
}
#endif
#endif

}  // namespace
