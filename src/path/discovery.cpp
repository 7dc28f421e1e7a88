/*
 * Probes a path from sockets opened once: open_raw_sockets takes privilege only to open the raw
 * sockets, then set_up_discovery picks the chosen method's socket and builds the probe socket,
 * reply filter, path facts and listeners before confining them all. Probing shares one
 * probe_state. send_one turns this host's own refusal to send into a report, as if a router had
 * sent it. next_report takes the first useful reply from whichever listener is ready. discover
 * repeats sends at the current size, and judge_report lowers that size to each limit reported.
 */
#include "path/discovery.h"

#include "process/confined.h"
#include "path/match.h"
#include "process/privileges.h"
#include "process/sandbox.h"

#include <unistd.h>

#include <string_view>

// A positive mtu becomes the new size and refills the try budget: at size 1500, a report of 1400
// makes 1400 the next size. An mtu of -1 is an error that is listed and stops probing. Any other
// report only resets the silent count.
verdict judge_report(probe_state& state, const hop_report& report, bool encapsulated)
{
    auto append = [&state, &report] {
        // Past max_hops, reports are dropped rather than written.
        if (static_cast<std::size_t>(state.hop_count) < max_hops) {
            state.hops[static_cast<std::size_t>(state.hop_count)] = report;
            ++state.hop_count;
        }
    };
    state.unanswered = 0;
    if (report.mtu > 0) {
        state.size = report.mtu;
        state.tries_left = full_budget;
        state.encapsulated = encapsulated;
        // A limit with an empty address still sets the size but is not listed.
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

// A report from this host's own address, no lower than the size in use, tells nothing new, so
// next_report skips it and keeps waiting.
bool known_own_limit(const probe_state& state, const hop_report& report, const reply_filter& filter)
{
    return report.mtu >= state.size &&
           std::string_view(report.address.data()) == address_text(filter.local_address).data();
}

listening listening_for(const probe_path& path)
{
    // An unknown path asks for neither listener.
    if (!path.known) {
        return {};
    }
    return {(path.underlay & underlay_ipv6) != 0, (path.underlay & underlay_ipv4) != 0};
}

hop_report bridged_limit(const hop_report& report, const reply_filter& filter, bool bridged)
{
    // On a bridged tunnel, a limit given in the remote's name is credited to this host, so
    // known_own_limit can recognise it.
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
    // The learned MTU is checked only after `after` silent tries in a row; on an encapsulated path
    // or this host's own tunnel, one silence is enough.
    const std::int32_t after = state.encapsulated || state.own_tunnel ? 1 : learned_after;
    return state.unanswered >= after ? send_check::learned_mtu : send_check::device_mtu;
}

hop_report local_report(const reply_filter& filter, std::int32_t mtu)
{
    hop_report report{};
    report.mtu = mtu;
    report.address = address_text(filter.local_address);
    return report;
}

raw_sockets open_raw_socket_set(bool every_method)
{
    raw_sockets raw;
    raw.icmp6 = open_raw_socket();
    raw.ipv4 = open_ipv4_listener();
    // Answer sockets open only when every_method is set, and only for raw methods.
    for (std::size_t m = 0; every_method && m < probe_methods.size(); ++m) {
        if (probe_methods[m]->raw) {
            raw.probes[m] = open_answer_socket(*probe_methods[m]);
        }
    }
    return raw;
}

raw_sockets open_raw_sockets(bool every_method)
{
    // Only the raw sockets need privilege: nothing else, the name lookup
    // least of all, runs with it.
    raise_raw_socket_capability();
    const raw_sockets raw = open_raw_socket_set(every_method);
    drop_privileges();
    return raw;
}

discovery set_up_discovery(raw_sockets raw, const char* host, const probe_method& method,
                           std::uint16_t port)
{
    raw_socket probe_raw;
    // Raw sockets of the methods not chosen are closed here; only the chosen method's socket is
    // kept.
    for (std::size_t m = 0; m < probe_methods.size(); ++m) {
        if (probe_methods[m] == &method) {
            probe_raw = raw.probes[m];
        } else if (raw.probes[m].fd >= 0) {
            (void)close(raw.probes[m].fd);
        }
    }
    discovery setup;
    setup.probe_socket = open_probe_socket(host, method, probe_raw);
    // The order matters: the filter reads the probe socket's ports, and the path and listener
    // setup read the filter and the path.
    setup.filter = make_reply_filter(setup.probe_socket, method, port);
    setup.path = honour_configured_mtu(
        setup.probe_socket, flow_ports{method.protocol, method.ports, method.raw,
                                       setup.filter->local_port, setup.filter->remote_port});
    setup.listener = open_listener(raw.icmp6);
    if (method.raw) {
        setup.answer_socket = setup.probe_socket;
        keep_only_answers(setup.answer_socket, *setup.filter);
    }
    const listening need = listening_for(setup.path);
    keep_only_replies(setup.listener, *setup.filter, need.look_behind_outer_headers);
    setup.ipv4_listener = raw.ipv4;
    // With no IPv4 underlay, the IPv4 listener is closed and marked -1.
    if (!need.ipv4_listener && setup.ipv4_listener >= 0) {
        (void)close(setup.ipv4_listener);
        setup.ipv4_listener = -1;
    }
    keep_only_ipv4_replies(setup.ipv4_listener, *setup.filter);
    // Confinement comes last, once every socket is open.
    confine(setup.probe_socket, setup.listener, setup.ipv4_listener, setup.answer_socket);
    return setup;
}

probe_state first_state(const discovery& setup)
{
    probe_state state;
    state.own_tunnel = setup.path.own_tunnel;
    return state;
}

std::optional<refused_probe> send_one(const discovery& setup, std::int32_t size, send_check check,
                                      int hop_limit)
{
    // Only a refusal by size makes a report here; any other answer arrives through next_report.
    if (send_probe(setup.probe_socket, size, check, *setup.filter, hop_limit) !=
        send_result::refused_size) {
        return std::nullopt;
    }
    // A probe that cannot leave this host at its size: the limit it met here
    // stands in for a router's Packet Too Big.
    const auto limit = refused_limit(
        size, refused_mtu(setup.probe_socket, setup.answer_socket == setup.probe_socket),
        socket_route_mtu(setup.probe_socket, setup.path.capped), check == send_check::learned_mtu);
    // A limit no smaller than the size does not explain the refusal, so nothing is reported.
    if (!limit || limit->mtu >= size) {
        return std::nullopt;
    }
    return refused_probe{local_report(*setup.filter, limit->mtu), limit->encapsulated};
}

std::optional<hop_report> next_report(const discovery& setup, const probe_state& state,
                                      std::chrono::steady_clock::time_point deadline)
{
    // Known own limits are skipped and waiting resumes until the deadline.
    for (;;) {
        const reply_on on = wait_for_replies(
            {setup.listener, setup.ipv4_listener, setup.answer_socket}, *setup.filter, deadline);
        hop_report report;
        switch (on) {
        case reply_on::none:
            return std::nullopt;
        case reply_on::icmp4:
            report = read_ipv4_reply(setup.ipv4_listener, *setup.filter);
            break;
        case reply_on::answer:
            report = read_answer(setup.answer_socket, *setup.filter);
            break;
        case reply_on::icmp6:
            report = bridged_limit(read_reply(setup.listener, *setup.filter), *setup.filter,
                                   setup.path.bridged_tunnel);
            break;
        }
        if (!known_own_limit(state, report, *setup.filter)) {
            return report;
        }
    }
}

probe_state discover(const discovery& setup, probe_state state)
{
    // Each try spends one from the budget, whether answered or not. The round trip is measured
    // from the send to the report.
    while (state.tries_left > 0) {
        const send_check check = next_check(state);
        const auto sent = confined_clock();
        std::optional<hop_report> report;
        bool encapsulated = false;
        if (const auto refused = send_one(setup, state.size, check)) {
            report = refused->report;
            encapsulated = refused->encapsulated;
        } else {
            report = next_report(setup, state, confined_clock() + reply_wait);
        }
        if (!report) {
            ++state.unanswered;
        } else {
            state.round_trip = confined_clock() - sent;
            if (judge_report(state, *report, encapsulated) == verdict::stop) {
                // A stopping verdict leaves the budget as it stands.
                break;
            }
        }
        --state.tries_left;
    }
    return state;
}
