#include "path/black_hole.h"

#include "process/confined.h"
#include "path/match.h"

#include <algorithm>
#include <optional>

namespace {

bool is_reached(const hop_report& report)
{
    return report.mtu == -1 && report.type == 0 && report.code == 0;
}

// Keeps the size under test as settled; the next one lies halfway.
void settle(search_state& search)
{
    if (search.step_count < search.steps.size()) {
        search.steps[search.step_count++] = {search.size, search.passed >= search.size};
    }
    if (!search_done(search)) {
        search.size = search.passed + (search.vanished - search.passed) / 2;
        search.misses = 0;
    }
}

bool settled(const search_state& search)
{
    return search.size <= search.passed || search.size >= search.vanished;
}

}  // namespace

search_state start_search(std::int32_t passed, std::int32_t vanished)
{
    search_state search;
    search.passed = passed;
    search.vanished = vanished;
    search.ceiling = vanished;
    search.size = passed + (vanished - passed) / 2;
    return search;
}

search_state begin_search(std::int32_t top)
{
    search_state search = start_search(0, top + 1);
    search.size = top;
    return search;
}

bool search_done(const search_state& search)
{
    return search.vanished - search.passed <= 1;
}

verdict take_reply(search_state& search, const hop_report& report)
{
    std::optional<std::int32_t> told;
    if (is_reached(report)) {
        const std::int32_t size = report.probe_size > 0 ? report.probe_size : search.size;
        if (size > search.passed) {
            search.passed = size;
            // A late answer to a size already counted as lost: it was not.
            if (search.passed >= search.vanished) {
                search.vanished = std::max(search.ceiling, search.passed + 1);
            }
        }
    } else if (report.mtu == -1) {
        return verdict::stop;
    } else if (report.mtu > 0 && report.mtu < search.vanished) {
        search.vanished = std::max(report.mtu + 1, search.passed + 1);
        search.ceiling = std::min(search.ceiling, search.vanished);
        told = report.mtu;
    }
    if (settled(search)) {
        settle(search);
        // A Packet Too Big names the size most likely to get through.
        if (told && *told > search.passed && !search_done(search)) {
            search.size = *told;
        }
    }
    return verdict::go_on;
}

void take_silence(search_state& search)
{
    if (++search.misses < lost_after) {
        return;
    }
    search.vanished = std::min(search.vanished, search.size);
    settle(search);
}

std::chrono::steady_clock::duration search_wait(std::chrono::steady_clock::duration round_trip)
{
    return std::clamp<std::chrono::steady_clock::duration>(round_trip * search_wait_round_trips,
                                                           shortest_search_wait, reply_wait);
}

std::int32_t control_size(const search_state& search, std::int32_t pair)
{
    return search.passed > 0 ? search.passed - pair % 8 : minimum_mtu;
}

finding search_finding(const search_state& search)
{
    if (search.passed == 0) {
        return finding::no_answer;
    }
    return search.vanished >= search.ceiling ? finding::reached : finding::black_hole;
}

namespace {

using std::chrono::steady_clock;

// One try: the probes it sent and what came of them.
struct searching {
    const discovery& setup;
    path_finding& found;
    // The host's last answer, and its round trip once one is known.
    steady_clock::time_point last_answer{};
    std::optional<steady_clock::duration> round_trip;
    // When the try's probes left, and the control's size (0: none).
    steady_clock::time_point sent{};
    std::int32_t control = 0;
    bool control_answered = false;
    // The host's last answer for the size under test.
    hop_report reached_by;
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

// Takes a report into the search, wherever it came from.
verdict take(searching& s, const hop_report& report)
{
    if (is_reached(report)) {
        s.last_answer = confined_clock();
        if (report.probe_size >= s.found.search.passed) {
            s.reached_by = report;
        }
        // Only an answer to the try's own probes tells the round trip.
        if (report.probe_size == s.found.search.size || report.probe_size == s.control) {
            s.round_trip = s.last_answer - s.sent;
        }
        s.control_answered = s.control_answered || report.probe_size == s.control;
    } else {
        keep(s.found, report);
    }
    if (take_reply(s.found.search, report) == verdict::stop) {
        s.found.ended_by = report;
        return verdict::stop;
    }
    return verdict::go_on;
}

// Sends a probe of `size`; this host's refusal is taken as a report.
verdict send(searching& s, std::int32_t size, send_check check)
{
    if (const auto refused = send_one(s.setup, size, check)) {
        return take(s, refused->report);
    }
    return verdict::go_on;
}

// Replies until the try ends: once one settles the size under test, once
// a second try's control is answered (the host answers in the order the
// probes came, so the size's own answer would have come first), or when
// its wait, a few round trips once the host has answered, runs out; or
// else at `until`.
verdict take_replies(searching& s, std::optional<steady_clock::time_point> until = std::nullopt)
{
    const search_state& search = s.found.search;
    const std::int32_t asked = search.size;
    probe_state at_size = s.found.state;
    at_size.size = asked;
    for (;;) {
        if (search.size != asked || search_done(search) ||
            (search.misses > 0 && s.control_answered)) {
            return verdict::go_on;
        }
        const auto wait = s.round_trip ? search_wait(*s.round_trip) : reply_wait;
        const auto report = next_report(s.setup, at_size, until.value_or(s.sent + wait));
        if (!report) {
            return verdict::go_on;
        }
        if (take(s, *report) == verdict::stop) {
            return verdict::stop;
        }
    }
}

// How the search ended: the finding, its size, and the report it ended by.
void end_search(path_finding& found, verdict ended, const hop_report& reached_by)
{
    const search_state& search = found.search;
    found.how = ended == verdict::stop ? finding::error : search_finding(search);
    found.size = found.how == finding::reached || found.how == finding::black_hole ? search.passed
                                                                                   : search.size;
    found.state.size = found.size;
    if (found.how == finding::reached) {
        found.ended_by = reached_by;
        keep(found, reached_by);
    }
}

verdict search_path(searching& s)
{
    search_state& search = s.found.search;
    std::int32_t unanswered = 0;
    std::int32_t pairs = 0;
    while (!search_done(search)) {
        const std::int32_t asked = search.size;
        const std::int32_t misses = search.misses;
        // The first try of a size goes alone, once the host has answered;
        // before, the probe of 1280 goes with it.
        const std::int32_t control =
            search.passed == 0 || misses > 0 ? control_size(search, pairs++) : 0;
        s.sent = confined_clock();
        s.control = control < asked ? control : 0;
        s.control_answered = false;
        // A size unanswered once is checked against what the system
        // learned: a path that swallows probes without a word shows there.
        if (send(s, asked, misses > 0 ? send_check::learned_mtu : send_check::device_mtu) ==
            verdict::stop) {
            return verdict::stop;
        }
        if (search.size == asked && s.control > 0) {
            (void)send_one(s.setup, s.control, send_check::device_mtu);
        }
        if (take_replies(s) == verdict::stop) {
            return verdict::stop;
        }
        if (search.size != asked || search_done(search)) {
            unanswered = 0;
            continue;
        }
        if (search.passed > 0 && (s.control == 0 || s.control_answered)) {
            take_silence(search);
            unanswered = 0;
        } else if (++unanswered >= (search.passed == 0 ? silent_tries : silent_pairs)) {
            return verdict::go_on;  // silent, or no longer answering
        } else if (search.passed > 0) {
            // Neither the size nor its control: the host's rate limit, which
            // gives an answer back in a second.
            s.control = 0;
            if (take_replies(s, s.last_answer + answer_refill) == verdict::stop) {
                return verdict::stop;
            }
        }
    }
    return verdict::go_on;
}

}  // namespace

path_finding find_path(const discovery& setup)
{
    path_finding found;
    found.target = address_text(setup.filter->remote_address);
    found.protocol = setup.filter->protocol;
    found.state = first_state(setup);
    found.search = begin_search(start_size);
    searching s{setup, found, {}, std::nullopt, {}, 0, false, hop_report{}};
    end_search(found, search_path(s), s.reached_by);
    return found;
}
