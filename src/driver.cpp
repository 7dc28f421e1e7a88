/*
 * Runs pmtu6's probe loop. run_discovery sends probes of a shrinking size, waits for ICMPv6 or
 * ICMPv4 replies, and feeds each one to judge_report. judge_report records hops in a bounded list
 * and lowers the size on a Packet Too Big. A local refusal to send is turned into a report of this
 * host's own limit. result_line and write_result then print the size and the hop list.
 */
#include "driver.h"

#include "confined.h"
#include "listener.h"
#include "match.h"
#include "privileges.h"
#include "probe.h"
#include "route.h"
#include "sandbox.h"
#include "startup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

verdict judge_report(probe_state& state, const hop_report& report, bool encapsulated)
{
    // Entries past max_hops are dropped, so the list never grows beyond its array.
    auto append = [&state, &report] {
        if (static_cast<std::size_t>(state.hop_count) < max_hops) {
            state.hops[static_cast<std::size_t>(state.hop_count)] = report;
            ++state.hop_count;
        }
    };
    // Any report, even one that is not listed, resets the count of silent probes.
    state.unanswered = 0;
    if (report.mtu > 0) {
        // A Packet Too Big sets the size for the next probe and restores the full budget of tries
        // for it.
        state.size = report.mtu;
        state.tries_left = full_budget;
        state.encapsulated = encapsulated;
        // A report without an address is acted on but not listed.
        if (report.address[0] != '\0') {
            append();
        }
    } else if (report.mtu == -1) {
        append();
        return verdict::stop;
    }
    // A full list ends probing: nothing is ever written past its last entry.
    return static_cast<std::size_t>(state.hop_count) == max_hops ? verdict::stop : verdict::go_on;
}

bool known_own_limit(const probe_state& state, const hop_report& report, const reply_filter& filter)
{
    // A limit reported from this host's own address, at or above the size being probed, adds
    // nothing, and the caller drops it.
    return report.mtu >= state.size &&
           std::string_view(report.address.data()) == address_text(filter.local_address).data();
}

listening listening_for(const probe_path& path)
{
    if (!path.known) {
        return {};
    }
    return {(path.underlay & underlay_ipv6) != 0, (path.underlay & underlay_ipv4) != 0};
}

hop_report bridged_limit(const hop_report& report, const reply_filter& filter, bool bridged)
{
    // Only a Packet Too Big that names the target itself is rewritten, and only across a bridged
    // tunnel, where it is then listed as this host's limit.
    if (!bridged || report.mtu <= 0 ||
        std::string_view(report.address.data()) != address_text(filter.remote_address).data()) {
        return report;
    }
    hop_report own = report;
    own.address = address_text(filter.local_address);
    return own;
}

send_check next_check(const probe_state& state)
{
    // Through an encapsulating tunnel or the host's own tunnel, the learned MTU is checked after
    // one silent probe; otherwise only after learned_after silent probes.
    const std::int32_t after = state.encapsulated || state.own_tunnel ? 1 : learned_after;
    return state.unanswered >= after ? send_check::learned_mtu : send_check::device_mtu;
}

error_text describe_error(const char* address, std::uint8_t type, std::uint8_t code)
{
    error_text text;
    text.append(address);
    text.append(" ");
    switch (type) {
    case 1:
        text.append("unreach-");
        // Codes 5 and above share the last name, so the index stays within the first six entries.
        text.append(unreach_names[code < 6 ? code : 5]);
        break;
    case 3:
        // Type 3 is Time Exceeded: code 0 is the hop limit and code 1 is fragment reassembly.
        text.append(code == 0 ? "hoplimit" : code == 1 ? "reasm" : "exceeded-unknown");
        break;
    case 4:
        text.append("paramprob");
        break;
    default:
        break;
    }
    return text;
}

void print_hops(line_text& line, std::span<const hop_report> hops)
{
    if (hops.empty()) {
        return;
    }
    line.append("(");
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const hop_report& hop = hops[i];
        // Entries without an address are not printed.
        if (hop.address[0] == '\0') {
            continue;
        }
        if (i != 0) {
            line.append(", ");
        }
        // An ICMP type or code marks an error, even where mtu is -1.
        if (hop.type != 0 || hop.code != 0) {
            line.append(describe_error(hop.address.data(), hop.type, hop.code).view());
        } else if (hop.mtu == -1) {
            line.append(hop.address.data());
            line.append(" reached");
        } else {
            line.append(hop.address.data());
            line.append(" ");
            line.append(hop.mtu);
        }
    }
    line.append(")");
}

line_text result_line(const probe_state& state)
{
    line_text line;
    line.append(state.size);
    line.append(" ");
    print_hops(line, {state.hops.data(), static_cast<std::size_t>(state.hop_count)});
    line.append("\n");
    return line;
}

hop_report local_report(const reply_filter& filter, std::int32_t mtu)
{
    hop_report report{};
    report.mtu = mtu;
    report.address = address_text(filter.local_address);
    return report;
}

int write_result(std::string_view line, int fd)
{
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t wrote = confined_write(fd, line.data() + written, line.size() - written);
        // An interrupted write is retried.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                // A write of 0 bytes is reported as EIO rather than with a stale errno.
                errno = EIO;
            }
            // A reader that has gone wanted nothing more; scripts rely on that.
            if (wrote < 0 && errno == EPIPE) {
                return 0;
            }
            perror("write");
            return 1;
        }
        written += static_cast<std::size_t>(wrote);
    }
    return 0;
}

namespace {

// A probe that cannot leave this host at its size: the limit it met here
// stands in for a router's Packet Too Big.
std::optional<refusal> local_refusal(int probe_socket, std::int32_t size, send_check check)
{
    const auto limit =
        refused_limit(size, refused_mtu(probe_socket), socket_route_mtu(probe_socket),
                      check == send_check::learned_mtu);
    // Only a limit below the probe's size explains the refusal. Otherwise no refusal is returned,
    // and the caller waits for replies as it would for a sent probe.
    if (limit && limit->mtu < size) {
        return limit;
    }
    return std::nullopt;
}

}  // namespace

int run_discovery(int argc, char** argv)
{
    open_standard_descriptors();
    ignore_broken_pipe();
    if (argc < 2) {
        // argv[0] may be missing or null, hence the fallback name.
        fprintf(stderr, "Usage: %s <host>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "pmtu6");
        return 1;
    }
    // Only the raw sockets need privilege: nothing else, the name lookup
    // least of all, runs with it.
    raise_raw_socket_capability();
    const raw_socket raw = open_raw_socket();
    int ipv4_listener = open_ipv4_listener();
    // Everything after this point runs without privilege.
    drop_privileges();
    const int probe_socket = open_probe_socket(argv[1]);
    const probe_path path = honour_configured_mtu(probe_socket);
    const int listener = open_listener(raw);
    reply_filter* filter = make_reply_filter(probe_socket);
    const listening need = listening_for(path);
    keep_only_replies(listener, *filter, need.look_behind_outer_headers);
    if (!need.ipv4_listener && ipv4_listener >= 0) {
        (void)close(ipv4_listener);
        ipv4_listener = -1;
    }
    keep_only_ipv4_replies(ipv4_listener, *filter);
    confine(probe_socket, listener, ipv4_listener);

    probe_state state;
    state.own_tunnel = path.own_tunnel;
    while (state.tries_left > 0) {
        const send_check check = next_check(state);
        std::optional<hop_report> report;
        std::optional<refusal> refused;
        // For a size the kernel refuses to send, this host's limit is checked, and its report
        // stands in for a reply.
        if (send_probe(probe_socket, state.size, check) == send_result::refused_size) {
            refused = local_refusal(probe_socket, state.size, check);
        }
        if (refused) {
            report = local_report(*filter, refused->mtu);
        } else {
            // A single deadline covers all replies to this probe, so discarded replies cannot
            // extend the wait.
            const auto deadline = confined_clock() + reply_wait;
            while (!report) {
                const reply_on on = wait_for_replies(listener, ipv4_listener, *filter, deadline);
                if (on == reply_on::none) {
                    break;
                }
                report = on == reply_on::icmp4 ? read_ipv4_reply(ipv4_listener, *filter)
                                               : bridged_limit(read_reply(listener, *filter),
                                                               *filter, path.bridged_tunnel);
                if (known_own_limit(state, *report, *filter)) {
                    // Discarding the report keeps the wait going for a real answer within the same
                    // deadline.
                    report.reset();
                }
            }
        }
        if (!report) {
            // A silent probe raises the count that makes next_check switch to the learned MTU.
            ++state.unanswered;
        } else if (judge_report(state, *report, refused && refused->encapsulated) ==
                   verdict::stop) {
            break;
        }
        // Every probe, answered or not, uses one try; a Packet Too Big has just refilled the
        // budget before this.
        --state.tries_left;
    }

    // The result is printed whether the loop ended by a report or by running out of tries.
    const int status = write_result(result_line(state).view(), STDOUT_FILENO);
    free(filter);
    return status;
}
