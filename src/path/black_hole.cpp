#include "path/black_hole.h"

#include "path/match.h"
#include "process/confined.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

using std::chrono::steady_clock;
using time_point = steady_clock::time_point;

constexpr std::uint8_t time_exceeded = 3;

// The search as it runs: the round in flight, what of it has left, and what
// the host's answers told of its pace.
struct searching {
    const discovery& setup;
    path_finding& found;
    std::optional<time_point> deadline;
    // The host's last answer (the start, before any), and its round trip
    // once one is known.
    time_point last_answer{};
    std::optional<steady_clock::duration> round_trip{};
    search_round round{};
    // The round's sizes sent so far, when each left, and its control.
    std::size_t sent = 0;
    std::array<time_point, round_room> sent_at{};
    bool control_sent = false;
    time_point control_at{};
    // The host answered a probe of the round; or a Packet Too Big ruled out
    // all the round had sent.
    bool answered = false;
    bool moot = false;
    // The host's answer for the largest size that passed.
    hop_report reached_by{};
};

// A router's report, this host's refusal, or the error that ends the
// search: listed as the loop lists them.
void keep(path_finding& found, const hop_report& report)
{
    probe_state kept = found.state;
    (void)judge_report(kept, report);
    found.state.hops = kept.hops;
    found.state.hop_count = kept.hop_count;
}

// When the round's probe of `size` left; nothing for a size it did not send.
std::optional<time_point> sent_when(const searching& s, std::int32_t size)
{
    if (s.control_sent && size == s.round.control) {
        return s.control_at;
    }
    for (std::size_t i = 0; i < s.sent; ++i) {
        if (s.round.sizes[i] == size) {
            return s.sent_at[i];
        }
    }
    return std::nullopt;
}

// Takes a report into the search, wherever it came from.
verdict take(searching& s, const hop_report& report)
{
    search_state& search = s.found.search;
    if (is_reached(report)) {
        s.last_answer = confined_clock();
        if (report.probe_size >= search.passed) {
            s.reached_by = report;
        }
        // The host's first answer to the round settles it.
        if (const auto left = sent_when(s, report.probe_size); left && !s.answered) {
            s.answered = true;
            s.round_trip = s.last_answer - *left;
            take_round(search, s.round, s.sent, report.probe_size);
        }
    } else {
        keep(s.found, report);
    }
    if (take_reply(search, report) == verdict::stop) {
        s.found.ended_by = report;
        return verdict::stop;
    }
    // Nothing the round sent can pass any more: the next round asks what
    // the Packet Too Big named.
    s.moot = s.moot || (s.sent > 0 && s.round.sizes[s.sent - 1] >= search.vanished);
    return verdict::go_on;
}

bool out_of_time(const searching& s)
{
    return s.deadline && confined_clock() >= *s.deadline;
}

// Replies until the round is settled or moot, or `until` (the deadline, if
// sooner).
verdict take_replies(searching& s, time_point until)
{
    probe_state at_size = s.found.state;
    at_size.size = s.round.sizes[0];
    if (s.deadline) {
        until = std::min(until, *s.deadline);
    }
    while (!s.answered && !s.moot) {
        const auto report = next_report(s.setup, at_size, until);
        if (!report) {
            return verdict::go_on;
        }
        if (take(s, *report) == verdict::stop) {
            return verdict::stop;
        }
    }
    return verdict::go_on;
}

// Sends a probe of `size`; this host's refusal is taken as a report. A size
// unanswered once is checked against what the system learned: a path that
// swallows probes without a word shows there.
verdict send(searching& s, std::int32_t size)
{
    const search_state& search = s.found.search;
    const bool missed = std::binary_search(
        search.missed.begin(),
        search.missed.begin() + static_cast<std::ptrdiff_t>(search.missed_count), size);
    if (const auto refused =
            send_one(s.setup, size, missed ? send_check::learned_mtu : send_check::device_mtu)) {
        return take(s, refused->report);
    }
    return verdict::go_on;
}

// The round's sizes from the top, a gap apart where the host's answers are
// rate-limited, until one is answered; then its control.
verdict send_round(searching& s)
{
    const auto gap = s.round_trip
                         ? round_gap(*s.round_trip, method_of(*s.setup.filter).answers_limited)
                         : steady_clock::duration{};
    for (std::size_t i = 0; i < s.round.count && !s.answered && !s.moot; ++i) {
        s.sent_at[i] = confined_clock();
        s.sent = i + 1;
        // A size a Packet Too Big has ruled out meanwhile is not sent.
        if (s.round.sizes[i] < s.found.search.vanished &&
            send(s, s.round.sizes[i]) == verdict::stop) {
            return verdict::stop;
        }
        if (gap.count() > 0 && i + 1 < s.round.count &&
            take_replies(s, confined_clock() + gap) == verdict::stop) {
            return verdict::stop;
        }
    }
    if (!s.answered && !s.moot && s.round.control > 0) {
        s.control_at = confined_clock();
        s.control_sent = true;
        (void)send_one(s.setup, s.round.control, send_check::device_mtu);
    }
    return verdict::go_on;
}

struct ending {
    verdict ended = verdict::go_on;
    search_end end = search_end::done;
};

ending search_path(searching& s)
{
    search_state& search = s.found.search;
    std::int32_t unanswered = 0;
    while (!search_done(search)) {
        if (out_of_time(s)) {
            return {verdict::go_on, search_end::out_of_time};
        }
        s.round = next_round(search);
        s.sent = 0;
        s.control_sent = false;
        s.answered = false;
        s.moot = false;
        if (send_round(s) == verdict::stop) {
            return {verdict::stop};
        }
        const auto wait = s.round_trip ? search_wait(*s.round_trip) : reply_wait;
        if (take_replies(s, confined_clock() + wait) == verdict::stop) {
            return {verdict::stop};
        }
        if (s.answered || s.moot) {
            if (!s.answered) {
                take_nothing(search);
            }
            unanswered = 0;
            continue;
        }
        take_nothing(search);
        if (++unanswered >= (search.passed == 0 ? silent_tries : silent_rounds)) {
            return {verdict::go_on, search_end::silent};
        }
        // Not even the control: the host's rate limit, which gives an
        // answer back in a second. Late answers still count meanwhile.
        if (search.passed > 0) {
            s.moot = false;
            if (take_replies(s, s.last_answer + answer_refill) == verdict::stop) {
                return {verdict::stop};
            }
        }
    }
    return {};
}

// How the search ended: the finding, its size, and the report it ended by.
void end_search(path_finding& found, const ending& ended, const searching& s)
{
    const search_state& search = found.search;
    found.how = ended.ended == verdict::stop
                    ? finding::error
                    : search_finding(search, ended.end, confined_clock() - s.last_answer);
    const bool sized = found.how == finding::reached || found.how == finding::black_hole ||
                       found.how == finding::stopped_answering;
    found.size = sized ? search.passed : search.vanished - 1;
    found.cut_short = found.how == finding::black_hole && ended.end == search_end::out_of_time;
    found.state.size = found.size;
    if (found.how == finding::reached) {
        found.ended_by = s.reached_by;
        keep(found, s.reached_by);
    }
}

// What the hop search's probes of `lost` and `control` drew: the Time
// Exceeded of the router where the hop limit ran out, or the target's own
// answer, whichever comes first. A router answers in the order the probes
// came, so a late answer to the lost size still comes before the control's.
hop_answer drawn(searching& s, std::int32_t lost, std::int32_t control, time_point until,
                 hop_address& from)
{
    probe_state at_size = s.found.state;
    at_size.size = lost;
    if (s.deadline) {
        until = std::min(until, *s.deadline);
    }
    while (const auto report = next_report(s.setup, at_size, until)) {
        const bool expired = report->type == time_exceeded && report->code == 0;
        const bool of_control = control > 0 && report->probe_size == control;
        if (report->probe_size == lost && expired) {
            from = report->address;
            return hop_answer::reached;
        }
        if (of_control && (expired || is_reached(*report))) {
            from = report->address;
            return expired ? hop_answer::not_reached : hop_answer::target;
        }
    }
    return hop_answer::silent;
}

// The smallest size that vanished, with the hop limit `hop`; where its
// router does not answer at once, a size that passed. Each ask has sizes of
// its own, so that a late answer is never taken for another's.
hop_answer ask_hop(searching& s, const hop_search& hops, std::int32_t hop, std::int32_t ask,
                   hop_address& from)
{
    const search_state& search = s.found.search;
    const std::int32_t lost = search.vanished + ask % std::max(search.ceiling - search.vanished, 1);
    const std::int32_t control = std::min(search.passed, minimum_mtu) - 64 - ask;
    const auto round_trip = s.round_trip.value_or(reply_wait);
    const auto wait = search_wait(round_trip);
    (void)send_one(s.setup, lost, send_check::device_mtu, hop);
    // A router answers no later than the target would: a little more than
    // the target's round trip, and the control follows.
    const auto at_once =
        std::clamp<steady_clock::duration>(round_trip * 5 / 4, std::chrono::milliseconds(10), wait);
    if (drawn(s, lost, 0, confined_clock() + at_once, from) == hop_answer::reached) {
        return hop_answer::reached;
    }
    (void)send_one(s.setup, control, send_check::device_mtu, hop);
    auto until = confined_clock() + wait;
    // The target's answer may wait for its rate limit to give one back.
    if (hop >= hops.target) {
        until = std::max(until, s.last_answer + answer_refill);
    }
    return drawn(s, lost, control, until, from);
}

// Where packets of the smallest size that vanished die, by the time left.
hole_place find_the_hole(searching& s)
{
    hop_search hops = begin_hop_search(target_distance(s.reached_by.hop_limit));
    for (std::int32_t ask = 0, hop = 0; !out_of_time(s) && (hop = next_hop(hops)) > 0; ++ask) {
        hop_address from{};
        const hop_answer answer = ask_hop(s, hops, hop, ask, from);
        take_hop(hops, hop, answer, from.data());
    }
    return place_of(hops);
}

}  // namespace

path_finding find_path(const discovery& setup, std::optional<time_point> deadline)
{
    path_finding found;
    found.target = address_text(setup.filter->remote_address);
    found.protocol = setup.filter->protocol;
    found.state = first_state(setup);
    found.search = begin_search(start_size);
    searching s{
        .setup = setup, .found = found, .deadline = deadline, .last_answer = confined_clock()};
    end_search(found, search_path(s), s);
    if (found.how == finding::black_hole && !found.cut_short) {
        found.place = find_the_hole(s);
    }
    return found;
}
