#include "path/search.h"

#include "path/listener.h"

#include <algorithm>

namespace {

void keep_step(search_state& search, std::int32_t size, bool passed)
{
    if (search.step_count < search.steps.size()) {
        search.steps[search.step_count++] = {size, passed};
    }
}

// Only the sizes still between the two ends stay missed.
void keep_missed_between(search_state& search)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < search.missed_count; ++i) {
        const std::int32_t size = search.missed[i];
        if (size > search.passed && size < search.vanished) {
            search.missed[kept++] = size;
        }
    }
    search.missed_count = kept;
    if (search.told <= search.passed || search.told >= search.vanished) {
        search.told = 0;
    }
}

void pass(search_state& search, std::int32_t size)
{
    if (size <= search.passed) {
        return;
    }
    search.passed = size;
    // A late answer to a size already counted as lost: it was not.
    if (search.passed >= search.vanished) {
        search.vanished = std::max(search.ceiling, search.passed + 1);
    }
    keep_step(search, size, true);
    keep_missed_between(search);
}

void lose(search_state& search, std::int32_t size)
{
    search.vanished = size;
    keep_step(search, size, false);
    keep_missed_between(search);
}

// A size unanswered while the host answered a later probe: lost the second
// time.
void miss(search_state& search, std::int32_t size)
{
    if (size <= search.passed || size >= search.vanished) {
        return;
    }
    const auto end = search.missed.begin() + static_cast<std::ptrdiff_t>(search.missed_count);
    const auto at = std::lower_bound(search.missed.begin(), end, size);
    if (at != end && *at == size) {
        lose(search, size);
        return;
    }
    if (search.missed_count < search.missed.size()) {
        std::copy_backward(at, end, end + 1);
        *at = size;
        ++search.missed_count;
    }
}

bool is_common(std::int32_t size)
{
    return std::find(common_sizes.begin(), common_sizes.end(), size) != common_sizes.end();
}

void ask(search_round& round, std::int32_t size)
{
    if (round.count < round.sizes.size()) {
        round.sizes[round.count++] = size;
    }
}

// Every size between `low` and `high`, both left out, from the top; where
// there are more than a round holds, sizes spread evenly over them.
void ask_between(search_round& round, std::int32_t low, std::int32_t high)
{
    const auto room = static_cast<std::int32_t>(round.sizes.size() - round.count);
    const std::int32_t between = high - low - 1;
    const std::int32_t step = between <= room ? 1 : (between + room - 1) / room;
    for (std::int32_t size = high - step; size > low; size -= step) {
        ask(round, size);
    }
}

}  // namespace

bool is_reached(const hop_report& report)
{
    return report.mtu == -1 && report.type == 0 && report.code == 0;
}

search_state begin_search(std::int32_t top)
{
    search_state search;
    search.vanished = top + 1;
    search.ceiling = top + 1;
    return search;
}

bool search_done(const search_state& search)
{
    return search.vanished - search.passed <= 1;
}

std::int32_t smallest_missed(const search_state& search)
{
    return search.missed_count > 0 ? search.missed[0] : 0;
}

search_round next_round(const search_state& search)
{
    search_round round;
    if (search_done(search)) {
        return round;
    }
    const std::int32_t passed = search.passed;
    const std::int32_t missed = smallest_missed(search);
    // The smallest size that went, or is thought to go, unanswered.
    const std::int32_t above = missed > 0 ? missed : search.vanished;
    if (search.told > 0) {
        ask(round, search.told);  // what a Packet Too Big names gets through most likely
    } else if (missed == 0 && search.vanished >= search.ceiling) {
        ask(round, search.vanished - 1);
    } else if (above == passed + 1) {
        ask(round, missed);
    } else {
        // The smallest missed again, then the common sizes below it; else
        // whether the largest that passed is exact; else the sizes between.
        const auto first = std::upper_bound(common_sizes.begin(), common_sizes.end(), passed);
        const auto last = std::lower_bound(common_sizes.begin(), common_sizes.end(), above);
        if (first == last && is_common(passed)) {
            ask(round, passed + 1);
        } else {
            if (missed > 0) {
                ask(round, missed);
            }
            for (auto size = last; size != first; --size) {
                ask(round, *(size - 1));
            }
            if (first == last) {
                ask_between(round, passed, above);
            }
        }
    }
    // Before anything passed, the IPv6 minimum, which every path carries;
    // after, a size below the smallest asked, of its own for this round, so
    // that a late answer to an earlier control is never taken for it.
    const std::int32_t base = passed > 0 ? std::min(passed, minimum_mtu) : minimum_mtu;
    const std::int32_t control = base - search.rounds % 64;
    round.control = control < round.sizes[round.count - 1] ? control : 0;
    return round;
}

verdict take_reply(search_state& search, const hop_report& report)
{
    if (is_reached(report)) {
        pass(search, report.probe_size);
    } else if (report.mtu == -1) {
        return verdict::stop;
    } else if (report.mtu > 0 && report.mtu < search.vanished) {
        search.vanished = std::max(report.mtu + 1, search.passed + 1);
        search.ceiling = std::min(search.ceiling, search.vanished);
        search.told = report.mtu;
        keep_missed_between(search);
    }
    return verdict::go_on;
}

void take_round(search_state& search, const search_round& round, std::size_t sent,
                std::int32_t answered)
{
    // A size a Packet Too Big named is asked once as such; unanswered, it
    // is sought like any other.
    if (round.count > 0 && round.sizes[0] == search.told) {
        search.told = 0;
    }
    for (std::size_t i = 0; i < std::min(sent, round.count) && round.sizes[i] > answered; ++i) {
        miss(search, round.sizes[i]);
    }
    ++search.rounds;
}

void take_nothing(search_state& search)
{
    ++search.rounds;
}

search_duration search_wait(search_duration round_trip)
{
    constexpr std::chrono::milliseconds shortest{100};
    return std::clamp<search_duration>(round_trip * 4, shortest, reply_wait);
}

search_duration round_gap(search_duration round_trip, bool answers_limited)
{
    constexpr std::chrono::milliseconds shortest{2};
    return answers_limited ? std::max<search_duration>(round_trip * 11 / 20, shortest)
                           : search_duration{};
}

finding search_finding(const search_state& search, search_end end, search_duration silent_for)
{
    const bool answered = search.passed > 0;
    switch (end) {
    case search_end::done:
        break;
    case search_end::silent:
        return answered ? finding::stopped_answering : finding::no_answer;
    case search_end::out_of_time:
        // Silent a whole reply's wait: as silent as the time allows.
        if (silent_for >= reply_wait) {
            return answered ? finding::stopped_answering : finding::no_answer;
        }
        if (!answered || search.vanished >= search.ceiling) {
            return finding::timed_out;
        }
        return finding::black_hole;
    }
    if (!answered) {
        return finding::no_answer;
    }
    return search.vanished >= search.ceiling ? finding::reached : finding::black_hole;
}
