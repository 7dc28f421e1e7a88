// Discovery driver: the command line, the probe loop with its retry budget
// and hop list, and the result line.
#pragma once

#include "probe.h"
#include "records.h"
#include "route.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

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

// Names of the Destination Unreachable codes; index 5 stands for 5 and up.
inline constexpr std::array<const char*, 6> unreach_names = {"noroute", "admin",  "notneighbor",
                                                             "addr",    "noport", "unknown"};

// Text of a bounded length, on the stack; what does not fit is cut.
template <std::size_t capacity> struct bounded_text {
    std::array<char, capacity> chars;
    std::size_t length = 0;

    void append(std::string_view part)
    {
        const std::size_t taken = std::min(part.size(), capacity - length);
        std::copy_n(part.data(), taken, chars.data() + length);
        length += taken;
    }
    void append(std::int32_t number)
    {
        std::array<char, 12> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    [[nodiscard]] std::string_view view() const
    {
        return {chars.data(), length};
    }
};

// An address, a blank and the longest keyword ("unreach-notneighbor").
using error_text = bounded_text<INET6_ADDRSTRLEN + 24>;
// The size, then every report with its separator, each at most an error's
// text, and the brackets and newline.
inline constexpr std::size_t max_line = 16 + max_hops * (INET6_ADDRSTRLEN + 24);
using line_text = bounded_text<max_line>;

error_text describe_error(const char* address, std::uint8_t type, std::uint8_t code);
// The hop details: everything between the size figure and the newline.
void print_hops(line_text& line, std::span<const hop_report> hops);
line_text result_line(const probe_state& state);

// A report for a probe the local system refused for its size.
hop_report local_report(const reply_filter& filter, std::int32_t mtu);

// Writes the result line and flushes it: 0 when it was written or its
// reader has gone, 1 after saying why when it was lost (a full disk, an I/O
// error): a lost measurement is no success.
int write_result(std::string_view line, int fd);

int run_discovery(int argc, char** argv);
