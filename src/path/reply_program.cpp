#include "path/reply_program.h"

#ifdef __linux__

#include "path/match.h"
#include "path/probe_method.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::uint16_t load_length = BPF_LD | BPF_W | BPF_LEN;
constexpr std::uint16_t load_word = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t load_byte = BPF_LD | BPF_B | BPF_ABS;
constexpr std::uint16_t load_half = BPF_LD | BPF_H | BPF_ABS;
constexpr std::uint16_t load_word_at_x = BPF_LD | BPF_W | BPF_IND;
constexpr std::uint16_t load_half_at_x = BPF_LD | BPF_H | BPF_IND;
constexpr std::uint16_t load_byte_at_x = BPF_LD | BPF_B | BPF_IND;
constexpr std::uint16_t equal = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t at_least = BPF_JMP | BPF_JGE | BPF_K;
constexpr std::uint16_t give = BPF_RET | BPF_K;
constexpr std::uint32_t keep = 0xffffffffU;

// Where a failed comparison goes: to the drop, or on to the next form.
enum class on_failure : std::uint8_t { drop, next_form };

// The program in the order of added_bytes, failures patched in once their
// targets are known. A load past the message's end drops it, as added_bytes
// finds nothing there.
struct builder {
    reply_code program;
    struct failure {
        std::size_t at;
        on_failure to;
    };
    // Comparisons whose failure waits for its target: those of one form.
    std::array<failure, 64> failures{};
    std::size_t failure_count = 0;

    void add(sock_filter instruction)
    {
        if (program.length < program.code.size()) {
            program.code[program.length] = instruction;
        }
        ++program.length;  // past the end: the program is not attached
    }
    // Loads `load` at `offset` and goes on when it equals `value`.
    void expect(std::uint16_t load, std::size_t offset, std::uint32_t value, on_failure fail,
                std::uint16_t test = equal)
    {
        add(BPF_STMT(load, static_cast<std::uint32_t>(offset)));
        add(BPF_JUMP(test, value, 0, 0));
        fail_last(fail);
    }
    // Goes on when what was loaded equals `value`.
    void expect_value(std::uint32_t value, on_failure fail)
    {
        add(BPF_JUMP(equal, value, 0, 0));
        fail_last(fail);
    }
    // The last instruction's failure goes where `fail` is resolved.
    void fail_last(on_failure fail)
    {
        if (failure_count < failures.size()) {
            failures[failure_count++] = {program.length - 1, fail};
        } else {
            program.length = program.code.size() + 1;
        }
    }
    void expect_address(std::uint16_t load, std::size_t offset,
                        const std::array<std::uint8_t, 16>& address, on_failure fail)
    {
        for (std::size_t i = 0; i < 16; i += 4) {
            expect(load, offset + i,
                   static_cast<std::uint32_t>(address[i]) << 24U |
                       static_cast<std::uint32_t>(address[i + 1]) << 16U |
                       static_cast<std::uint32_t>(address[i + 2]) << 8U | address[i + 3],
                   fail);
        }
    }
    // Every failure of `which` so far now goes to the next instruction.
    void resolve(on_failure which)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < failure_count; ++i) {
            const failure f = failures[i];
            if (f.to == which) {
                at(f.at).jf = static_cast<std::uint8_t>(program.length - f.at - 1);
            } else {
                failures[kept++] = f;
            }
        }
        failure_count = kept;
    }
    // An instruction to patch; one past the end stands for nothing.
    sock_filter& at(std::size_t index)
    {
        return index < program.code.size() ? program.code[index] : beyond;
    }
    sock_filter beyond{};
};

// The probes' identity: four bytes of their transport header (the ports, or
// the Echo identifier and sequence number), and their offset there.
expected_field identity_of(const reply_filter& filter)
{
    return quoted_identity(filter).fields[0];
}

// What every probe's transport header at `offset` (from X with `at_x`) shows
// beside its identity: Echo's type and code.
void expect_kind(builder& b, const expected_fields& expected, std::size_t offset, bool at_x,
                 on_failure fail)
{
    for (std::size_t i = 1; i < expected.count; ++i) {
        const expected_field& f = expected.fields[i];
        const bool word = f.field.width == 4;
        b.expect(at_x ? (word ? load_word_at_x : load_half_at_x) : (word ? load_word : load_half),
                 offset + f.field.at, f.value, fail);
    }
}

// This host's own tunnel, its quote starting at `quote`: the first place
// from `first` on that holds the probes' identity, then the rest of the
// probe there. Ends the program with a drop.
void scan_for_probe(builder& b, std::size_t quote, std::size_t first, const reply_filter& filter)
{
    // Four instructions an offset, then the drop: each jump to the check of
    // the rest lands right after it.
    const expected_field identity = identity_of(filter);
    const std::size_t offsets = (furthest_probe - first) / 2 + 1;
    for (std::size_t n = 0; n < offsets; ++n) {
        const std::size_t header = first + 2 * n;
        b.add(BPF_STMT(load_word, static_cast<std::uint32_t>(quote + header + ipv6_header +
                                                             identity.field.at)));
        b.add(BPF_JUMP(equal, identity.value, 0, 2));
        b.add(BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, static_cast<std::uint32_t>(header)));
        b.add(BPF_STMT(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(4 * (offsets - n - 1) + 1)));
    }
    b.add(BPF_STMT(give, 0));
    b.expect(load_byte_at_x, quote + quoted_next_header, filter.protocol, on_failure::drop);
    b.expect_address(load_word_at_x, quote + quoted_source, filter.local_address, on_failure::drop);
    b.expect_address(load_word_at_x, quote + quoted_destination, filter.remote_address,
                     on_failure::drop);
    expect_kind(b, quoted_identity(filter), quote + ipv6_header, true, on_failure::drop);
    b.add(BPF_STMT(give, keep));
    b.resolve(on_failure::drop);
    b.add(BPF_STMT(give, 0));
}

}  // namespace

reply_code reply_program(const reply_filter& filter, bool scan)
{
    // Offsets of the ICMPv6 message: the quote starts at 8.
    constexpr std::size_t q = 8;
    const expected_field identity = identity_of(filter);
    const expected_fields every = quoted_identity(filter);
    builder b;
    b.expect(load_length, 0, shortest_reply, on_failure::drop, at_least);

    // The probe as it was sent.
    b.expect(load_byte, q + quoted_next_header, filter.protocol, on_failure::next_form);
    b.expect_address(load_word, q + quoted_source, filter.local_address, on_failure::next_form);
    b.expect_address(load_word, q + quoted_destination, filter.remote_address,
                     on_failure::next_form);
    b.expect(load_word, q + ipv6_header + identity.field.at, identity.value, on_failure::next_form);
    expect_kind(b, every, q + ipv6_header, false, on_failure::next_form);
    b.add(BPF_STMT(give, keep));
    b.resolve(on_failure::next_form);

    // One inserted extension header, then the probe's transport header.
    b.add(BPF_STMT(load_byte, q + quoted_next_header));
    const std::size_t extension = b.program.length;
    b.add(BPF_JUMP(equal, next_header_routing, 2, 0));
    b.add(BPF_JUMP(equal, next_header_hop_by_hop, 0, 0));  // both patched below
    b.add(BPF_JUMP(equal, next_header_destination_options, 0, 0));
    b.fail_last(on_failure::next_form);
    // Segment routing: the last segment is the host.
    b.expect(load_byte, q + ipv6_header, filter.protocol, on_failure::next_form);
    b.expect(load_byte, q + ipv6_header + 2, routing_segments, on_failure::drop);
    b.expect(load_byte, q + ipv6_header + 1, 2, on_failure::drop, at_least);
    b.expect_address(load_word, q + ipv6_header + 8, filter.remote_address, on_failure::next_form);
    const std::size_t to_source = b.program.length;
    b.add(BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0));
    // Other options: the destination is the host.
    const std::size_t options = b.program.length;
    b.at(extension + 1).jt = static_cast<std::uint8_t>(options - extension - 2);
    b.at(extension + 2).jt = static_cast<std::uint8_t>(options - extension - 3);
    b.expect(load_byte, q + ipv6_header, filter.protocol, on_failure::next_form);
    b.expect_address(load_word, q + quoted_destination, filter.remote_address,
                     on_failure::next_form);
    b.at(to_source).k = static_cast<std::uint32_t>(b.program.length - to_source - 1);
    b.expect_address(load_word, q + quoted_source, filter.local_address, on_failure::next_form);
    b.add(BPF_STMT(load_byte, q + ipv6_header + 1));  // the header's length: (n + 1) * 8
    b.add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 1));
    b.add(BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 3));
    b.add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    // Not this probe's identity: a tunnel's own option and UDP header, whose
    // probe the scan looks for.
    b.expect(load_word_at_x, q + ipv6_header + identity.field.at, identity.value,
             on_failure::next_form);
    expect_kind(b, every, q + ipv6_header, true, on_failure::next_form);
    b.add(BPF_STMT(give, keep));
    b.resolve(on_failure::drop);
    b.add(BPF_STMT(give, 0));
    b.resolve(on_failure::next_form);

    if (scan) {
        scan_for_probe(b, q, ipv6_header, filter);
    } else {
        b.add(BPF_STMT(give, 0));
    }
    return b.program;
}

reply_code ipv4_reply_program(const reply_filter& filter)
{
    builder b;
    b.expect(load_length, 0, shortest_ipv4_reply, on_failure::drop, at_least);
    b.expect(load_byte, 0, ipv4_plain_header, on_failure::drop);
    b.expect(load_byte, icmp_header, icmp_unreachable, on_failure::drop);
    b.expect(load_byte, icmp_header + 1, icmp_fragmentation_needed, on_failure::drop);
    b.expect(load_byte, ipv4_quote, ipv4_plain_header, on_failure::drop);
    b.add(BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0));
    b.resolve(on_failure::drop);
    b.add(BPF_STMT(give, 0));
    scan_for_probe(b, ipv4_quote, ipv4_header, filter);
    return b.program;
}

reply_code answer_program(const reply_filter& filter)
{
    const probe_method& method = method_of(filter);
    const expected_fields answer = answer_identity(filter);
    const expected_field& identity = answer.fields[0];
    builder b;
    b.expect(load_length, 0, std::max<std::uint32_t>(method.header_length, 8), on_failure::drop,
             at_least);
    b.expect(load_word, identity.field.at, identity.value, on_failure::drop);
    expect_kind(b, answer, 0, false, on_failure::drop);
    if (method.flags_all != 0 || method.flags_any != 0) {
        // A reset, or both SYN and ACK.
        b.add(BPF_STMT(load_byte, method.flags_at));
        b.add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, method.flags_any, 2, 0));
        b.add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, method.flags_all));
        b.expect_value(method.flags_all, on_failure::drop);
    }
    b.add(BPF_STMT(give, keep));
    b.resolve(on_failure::drop);
    b.add(BPF_STMT(give, 0));
    return b.program;
}

#endif
