// The monitoring front ends' search for the path MTU, as decisions alone:
// which sizes each round asks, and what the answers make of them. It
// follows every Packet Too Big as pmtu6 does, and tells a path that drops
// large packets without a word (a black hole) from a host that is silent.
//
// A round sends sizes from the largest down, then a control: a size known
// to pass, one of its own each round. The host answers in the order the
// probes arrive, so its first answer to a round settles the round: that
// size passed, and every size sent before it went unanswered while the
// host could answer. A size counts as lost only after that happened twice;
// a size that passes shows every smaller one passes, and a lost one that
// every larger one is lost. The sizes that real links and tunnels have are
// asked first, all in one round; then whether the largest that passed is
// exact; only a size off that table is sought among the sizes between.
#pragma once

#include "path/discovery.h"
#include "path/records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

inline constexpr std::int32_t minimum_mtu = 1280;
// The sizes that links and tunnels have: Ethernet, PPPoE, the usual tunnel
// overheads, and the IPv6 minimum.
inline constexpr std::array<std::int32_t, 12> common_sizes = {1280, 1380, 1400, 1420, 1440, 1450,
                                                              1452, 1460, 1476, 1480, 1492, 1500};
// The most sizes one round asks, besides its control.
inline constexpr std::size_t round_room = 24;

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
    // The sizes between that went unanswered once, while the host could
    // answer, from the smallest up.
    std::array<std::int32_t, round_room + 1> missed{};
    std::size_t missed_count = 0;
    // The size the last Packet Too Big named, to be asked next; 0: none.
    std::int32_t told = 0;
    // Rounds sent so far.
    std::int32_t rounds = 0;
    // Each size settled, in turn; what does not fit is not kept.
    std::array<search_step, 24> steps{};
    std::size_t step_count = 0;
};

// One round: sizes from the largest down, then the control, sent last (0:
// none).
struct search_round {
    std::array<std::int32_t, round_room> sizes{};
    std::size_t count = 0;
    std::int32_t control = 0;
};

// Whether a report is the host's own answer: it was reached.
bool is_reached(const hop_report& report);

// From `top` down, before anything is known.
search_state begin_search(std::int32_t top);
bool search_done(const search_state& search);
// The round to send next, and the control it ends with.
search_round next_round(const search_state& search);

// A reply, whenever it comes: the host reached by a probe of its size; a
// Packet Too Big, which bounds the search and names the size asked next;
// or (stop) an error other than Packet Too Big, which ends it.
verdict take_reply(search_state& search, const hop_report& report);
// The host's first answer to a round, to its probe of `answered`: the
// first `sent` sizes of the round that are larger went unanswered. Counts
// the round as sent.
void take_round(search_state& search, const search_round& round, std::size_t sent,
                std::int32_t answered);
// A round that settled nothing: unanswered, or moot once a Packet Too Big
// ruled out all it had sent. The next has a control of its own.
void take_nothing(search_state& search);

// The smallest size that went unanswered once; 0 where none did.
std::int32_t smallest_missed(const search_state& search);

// Waits, from the host's round trip: a round's answer is awaited a few
// round trips; where the host's answers are rate-limited, the sizes of a
// round leave a little more than half a round trip apart, so that the
// first that passes is answered before many more follow it.
using search_duration = std::chrono::steady_clock::duration;
search_duration search_wait(search_duration round_trip);
search_duration round_gap(search_duration round_trip, bool answers_limited);

// What a search found: the host reached at `passed`, a black hole above
// it, no answer at all, a host that stopped answering, or, cut short by
// its time, nothing yet.
enum class finding {
    reached,
    error,
    black_hole,
    no_answer,
    full_list,
    stopped_answering,
    timed_out,
};
inline constexpr std::size_t finding_kinds = 7;

// How a search ended: done, or with the host silent since it last
// answered (or since the start), or out of time.
enum class search_end { done, silent, out_of_time };
finding search_finding(const search_state& search, search_end end, search_duration silent_for);
