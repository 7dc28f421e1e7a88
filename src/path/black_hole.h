// The monitoring front ends' search for the path MTU: it follows every
// Packet Too Big as pmtu6 does, and tells a path that drops large packets
// without a word (a black hole) from a host that is silent, in seconds. A
// probe of 1280 bytes, the size every IPv6 path must carry, leaves with the
// first one and tells whether the host answers at all, and how soon. A size
// that then goes unanswered is tried again beside a control, a probe of a
// size known to pass: the host answers in the order the probes arrive, so a
// control answered while the size is not shows the size lost, and a control
// unanswered too shows the host's rate limit, which is waited out. Between
// the largest size that got through and the smallest that did not, the
// search halves the gap until the two are one apart.
#pragma once

#include "path/discovery.h"
#include "path/records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

inline constexpr std::int32_t minimum_mtu = 1280;
// A size counts as lost only after it went unanswered more than once.
inline constexpr std::int32_t lost_after = 2;
// Hosts and routers limit their error rate (Linux: a burst of six, then
// one a second): where a size and its control both went unanswered, the
// next pair goes out only once the host has had the time to earn an answer
// again since its last one.
inline constexpr std::chrono::milliseconds answer_refill{1100};
// A probe waits a few round trips of the host's answers, within these; 2 s
// before the host has answered anything.
inline constexpr std::chrono::milliseconds shortest_search_wait{100};
inline constexpr std::int32_t search_wait_round_trips = 4;
// Tries of a size that nothing answers, before the host counts as silent;
// and pairs in a row that nothing answers once it did answer, before the
// search ends with what it found.
inline constexpr std::int32_t silent_tries = 5;
inline constexpr std::int32_t silent_pairs = 3;

struct search_step {
    std::int32_t size = 0;
    bool passed = false;
};

// The search between the largest size that reached the target and the
// smallest that did not.
struct search_state {
    std::int32_t passed = 0;
    std::int32_t vanished = 0;
    // The smallest size that a report (a Packet Too Big, or the top of the
    // search) rules out: where silence set `vanished` below it, packets
    // vanish without a word.
    std::int32_t ceiling = 0;
    std::int32_t size = 0;
    // Unanswered tries of `size` so far.
    std::int32_t misses = 0;
    // Each size settled, in turn; what does not fit is not kept.
    std::array<search_step, 24> steps{};
    std::size_t step_count = 0;
};

// Between `passed` and `vanished`, halving the gap.
search_state start_search(std::int32_t passed, std::int32_t vanished);
// From `top` down, before anything is known.
search_state begin_search(std::int32_t top);
bool search_done(const search_state& search);
// A reply: the host reached by a probe of its size, a Packet Too Big that
// bounds the search and whose MTU is the size tried next, or (stop) an
// error other than Packet Too Big, which ends it.
verdict take_reply(search_state& search, const hop_report& report);
// A try of the size under test that went unanswered while the host could
// have answered.
void take_silence(search_state& search);
std::chrono::steady_clock::duration search_wait(std::chrono::steady_clock::duration round_trip);
// The size of the control probe of pair number `pair`: a size known to
// pass, another each time, so that a late answer to an earlier control
// cannot pass for this one's.
std::int32_t control_size(const search_state& search, std::int32_t pair);

// What probing a path found.
enum class finding { reached, error, black_hole, no_answer, full_list };
struct path_finding {
    finding how = finding::no_answer;
    // The path MTU: the size reached, or for a black hole the largest size
    // that got through.
    std::int32_t size = 0;
    // The reports kept, as the loop keeps them.
    probe_state state;
    // The address the probes went to, and their protocol.
    std::array<char, INET6_ADDRSTRLEN> target{};
    std::uint8_t protocol = IPPROTO_UDP;
    search_state search;
    // The report that ended probing: the host reached, or an error. It
    // stands here whether or not the list had room for it.
    hop_report ended_by;
};

// What a finished search found: the host reached at `passed`, a black hole
// above it, or no answer at all.
finding search_finding(const search_state& search);

// The search from the largest size down, as the monitoring front ends
// probe a path.
path_finding find_path(const discovery& setup);
