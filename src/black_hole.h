// A path that drops large packets without a word: when the largest size
// goes unanswered for the loop's whole budget, a probe of 1280 bytes, the
// size every IPv6 path must carry, tells a silent host from such a path,
// and a search with probes alone then finds the largest size that gets
// through.
#pragma once

#include "discovery.h"
#include "records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

inline constexpr std::int32_t minimum_mtu = 1280;
// A size counts as lost only after it went unanswered more than once.
inline constexpr std::int32_t lost_after = 2;
// Hosts and routers limit their error rate (Linux: a burst of six, then
// one a second): a second probe of a size goes out only once the target
// has had the time to earn an answer for it again since its last one.
inline constexpr std::chrono::milliseconds answer_refill{1100};
// A search probe waits a few round trips of the probe of 1280, within these.
inline constexpr std::chrono::milliseconds shortest_search_wait{100};
inline constexpr std::int32_t search_wait_round_trips = 4;

struct search_step {
    std::int32_t size = 0;
    bool passed = false;
};

// The search between the largest size that reached the target and the
// smallest that did not, halving the gap until the two are 1 apart.
struct search_state {
    std::int32_t passed = 0;
    std::int32_t vanished = 0;
    // The size that went unanswered for the loop's whole budget.
    std::int32_t ceiling = 0;
    std::int32_t size = 0;
    // Unanswered probes of `size` so far.
    std::int32_t misses = 0;
    // Each size settled, in turn; what does not fit is not kept.
    std::array<search_step, 24> steps{};
    std::size_t step_count = 0;
};

search_state start_search(std::int32_t passed, std::int32_t vanished);
bool search_done(const search_state& search);
// A reply that came during the search: the host reached by a probe of its
// size, or a Packet Too Big that bounds the search. stop: an error other
// than Packet Too Big, which ends it.
verdict take_reply(search_state& search, const hop_report& report);
// A probe of the size under test that went unanswered.
void take_silence(search_state& search);
std::chrono::steady_clock::duration search_wait(std::chrono::steady_clock::duration round_trip);

// What probing a path found.
enum class finding { reached, error, black_hole, no_answer, full_list };
struct path_finding {
    finding how = finding::no_answer;
    // The path MTU: the size reached, or for a black hole the largest size
    // that got through.
    std::int32_t size = 0;
    // The reports kept, as the loop keeps them.
    probe_state state;
    // The address the probes went to.
    std::array<char, INET6_ADDRSTRLEN> target{};
    search_state search;
    // The report that ended probing: the host reached, or an error. It
    // stands here whether or not the list had room for it.
    hop_report ended_by;
};

// How a probe loop ended: by its last report, or because its budget ran out.
finding loop_ending(const probe_state& state);

// The probe loop, then, where the largest size went unanswered, the probe
// of 1280 and the search.
path_finding find_path(const discovery& setup);
