// Feeds arbitrary received messages through everything that reads one: the
// match rule, the reading of a report or of the target's own answer, judging
// it, the search's rounds, the result line, and the plugin's status line
// made of the same reports; for UDP, TCP and Echo probes.
// Input: 16 bytes of source address, one byte of choices, then messages, each
// a one-byte length and that many bytes.
#include "pmtu6/driver.h"
#include "path/match.h"
#include "check/plugin.h"
#include "path/search.h"
#include "path/probe_method.h"

#include <cstring>
#include <span>

// The search takes any report as an answer to its round, and never asks a
// size it has settled.
void search_each(search_state& search, const hop_report& report)
{
    const search_round round = next_round(search);
    if (report.probe_size > 0) {
        take_round(search, round, round.count, report.probe_size);
    }
    (void)take_reply(search, report);
    if (search.vanished <= search.passed) {
        __builtin_trap();
    }
    const search_round next = next_round(search);
    for (std::size_t i = 0; i < next.count; ++i) {
        const std::int32_t size = next.sizes[i];
        if (size <= search.passed || size >= search.vanished ||
            (i > 0 && size >= next.sizes[i - 1]) || (next.control != 0 && next.control >= size)) {
            __builtin_trap();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    if (input.size() < 17) {
        return 0;
    }
    std::array<std::uint8_t, 16> source{};
    std::memcpy(source.data(), input.data(), source.size());
    const std::uint8_t choices = input[16];
    input = input.subspan(17);

    probe_state state;
    search_state search = begin_search(start_size);
    reply_filter filter;
    // The probes' method, by two bits of the choices: UDP, TCP or Echo.
    filter.protocol = probe_methods[(choices >> 3U) % probe_methods.size()]->protocol;
    filter.sequence = 0x89abcdef;
    bool filter_set = false;
    while (!input.empty()) {
        const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
        const auto message = input.subspan(1, length);
        input = input.subspan(1 + length);
        // Half the time the filter is the first message's own quote, so that
        // the paths behind a match are reached too.
        if (!filter_set && (choices & 1U) != 0 && message.size() >= shortest_reply) {
            std::memcpy(filter.local_address.data(), &message[16], 16);
            std::memcpy(filter.remote_address.data(), &message[32], 16);
            std::memcpy(&filter.local_port, &message[48], 2);
            std::memcpy(&filter.remote_port, &message[50], 2);
        }
        filter_set = true;
        const bool matches =
            message.size() >= shortest_reply && quotes_probe(message.subspan(8), filter);
        if (matches || (choices & 2U) != 0) {
            const hop_report report = make_report(message, source, filter);
            search_each(search, report);
            if (judge_report(state, report) == verdict::stop) {
                break;
            }
        }
        // The same bytes as the target's own answer on a raw probe socket.
        if (answered_size(filter, message)) {
            const hop_report answer = make_answer_report(message, source, filter);
            search_each(search, answer);
            if (judge_report(state, answer) == verdict::stop) {
                break;
            }
        }
        // The same bytes as an ICMP datagram from an IPv4 underlay.
        if (ipv4_added_bytes(message, filter) &&
            judge_report(state, make_ipv4_report(message, filter)) == verdict::stop) {
            break;
        }
    }
    const line_text text = result_line(state);
    const std::string_view line = text.view();
    if (line.empty() || line.back() != '\n' || line.size() > max_hops * 70 + 16) {
        __builtin_trap();
    }
    path_finding found;
    found.state = state;
    // Any finding, by the choices' three high bits, ended by the last report.
    found.how = static_cast<finding>((choices >> 5U) % finding_kinds);
    found.cut_short = (choices & 4U) != 0;
    found.size = state.size;
    if (state.hop_count > 0) {
        found.ended_by = state.hops[static_cast<std::size_t>(state.hop_count - 1)];
    }
    const status_text status = status_report(found, check_options{}, 0);
    if (!status.view().starts_with("PMTU6 ") || status.view().back() != '\n') {
        __builtin_trap();
    }
    return 0;
}
