// Discovery: the setup that both front ends share (the raw sockets opened
// with the privilege, the probe socket, the listeners and their filters,
// confinement), and the probe loop with its retry budget and hop list,
// which returns what it found.
#pragma once

#include "path/listener.h"
#include "path/probe.h"
#include "path/probe_method.h"
#include "path/records.h"
#include "host/route.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::int32_t start_size = 1500;
inline constexpr std::int32_t full_budget = 3;
inline constexpr std::size_t max_hops = 32;
// Unanswered probes of one size after which the next one is checked against
// the path MTU the system has learned. One is not enough: a router may
// withhold an error for its rate limit, or a probe may be lost before it.
inline constexpr std::int32_t learned_after = 2;

struct probe_state {
    std::int32_t size = start_size;
    std::int32_t tries_left = full_budget;
    std::array<hop_report, max_hops> hops{};
    std::int32_t hop_count = 0;
    // Passes in a row that nothing answered; any report starts it again.
    std::int32_t unanswered = 0;
    // The size is this host's own encapsulation's limit (IPsec): the
    // routers beyond report about the encapsulated probes to the system
    // alone, so one unanswered probe is enough to ask what it learned.
    bool encapsulated = false;
    // The probes leave through this host's own tunnel: where the underlay's
    // report about one cannot reach the tool, only the system hears of it.
    bool own_tunnel = false;
    // From the last probe that was answered to its answer.
    std::chrono::steady_clock::duration round_trip{};
};

enum class verdict { go_on, stop };

// Lets one report set the size, refill the budget, be listed, or end the loop.
// Does not count the pass; the loop does that for every pass that goes on.
// `encapsulated`: the report is this host's own refusal at its
// encapsulation's limit.
verdict judge_report(probe_state& state, const hop_report& report, bool encapsulated = false);

// A limit of this host's own that does not lower the size tells nothing:
// the system reports its own refusals to itself as well, and a route's
// encapsulation may be counted more than once.
bool known_own_limit(const probe_state& state, const hop_report& report,
                     const reply_filter& filter);

// What the listeners look for, from how the probes leave: behind outer IPv6
// headers (the ICMPv6 kernel filter's scan) and on an IPv4 underlay (the
// ICMP listener). Where setup could not tell, both.
struct listening {
    bool look_behind_outer_headers = true;
    bool ipv4_listener = true;
};
listening listening_for(const probe_path& path);

// A bridge of this host's with a tunnel port answers a probe too big for
// the tunnel itself, in the target's name: that Packet Too Big is this
// host's own limit, listed under its own address as the underlay's would be.
hop_report bridged_limit(const hop_report& report, const reply_filter& filter, bool bridged);

// How the next probe is checked before it leaves: a path that swallows
// probes without a word (this host's own tunnel, whose underlay is narrower)
// shows only in the MTU the system has learned for it.
send_check next_check(const probe_state& state);

// A report for a probe the local system refused for its size.
hop_report local_report(const reply_filter& filter, std::int32_t mtu);

// The raw sockets, opened with the privilege, which is then given up for
// good: the first step of every front end, before it reads its command line.
// `every_method`: also the raw sockets that TCP and Echo probes leave by, in
// the order of probe_methods, for a front end whose command line chooses.
struct raw_sockets {
    raw_socket icmp6;
    int ipv4 = -1;
    std::array<raw_socket, probe_methods.size()> probes{};
};
raw_sockets open_raw_sockets(bool every_method = false);
// The same for a front end that opens more while it holds the privilege,
// between raise_raw_socket_capability and drop_privileges.
raw_sockets open_raw_socket_set(bool every_method);

// What setup opened and learned, for the probe loop. The filter lives to
// the end of the process. `answer_socket`: the raw probe socket the target
// answers on, or -1.
struct discovery {
    int probe_socket = -1;
    int listener = -1;
    int ipv4_listener = -1;
    int answer_socket = -1;
    reply_filter* filter = nullptr;
    probe_path path;
};

// Everything after the raw sockets, towards `host` (and for TCP its
// `port`), by `method`, ending in confinement. A step that fails ends the
// process, as failure.h tells it.
discovery set_up_discovery(raw_sockets raw, const char* host,
                           const probe_method& method = udp_probes, std::uint16_t port = 0);

// The loop's first state for what setup learned.
probe_state first_state(const discovery& setup);

// The probe loop from `state` until a report ends it or its budget runs out.
probe_state discover(const discovery& setup, probe_state state);

// One probe of `size`, checked as `check` says, with `hop_limit` (0: the
// system's): nothing when it left, else this host's own report of the limit
// it met, and whether that limit is its own encapsulation's.
struct refused_probe {
    hop_report report;
    bool encapsulated = false;
};
std::optional<refused_probe> send_one(const discovery& setup, std::int32_t size, send_check check,
                                      int hop_limit = 0);

// The next reply by `deadline`, as a report; nothing when none came. A limit
// of this host's own that tells nothing new for `state` is passed over.
std::optional<hop_report> next_report(const discovery& setup, const probe_state& state,
                                      std::chrono::steady_clock::time_point deadline);
