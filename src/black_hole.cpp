/*
 * Finds the path MTU when the largest size goes unanswered without a Packet Too Big. find_path
 * runs the probe loop, then retries at 1280 with a fresh budget, and if that reaches the host it
 * runs a binary search between 1280 and the silent size. The search keeps its passed and vanished
 * bounds in search_state. take_reply raises passed or lowers vanished from each reply,
 * take_silence lowers vanished after lost_after misses, and settle records each decided size and
 * picks the next midpoint. Reports other than arrival are added to the loop's hop list through
 * judge_report, so the output lists them as the loop would.
 */
#include "black_hole.h"

#include "confined.h"
#include "match.h"

#include <algorithm>

namespace {

// Arrival is a report with mtu -1 and no ICMP type or code; mtu -1 with a type or code is an error
// that ends probing.
bool is_reached(const hop_report& report)
{
    return report.mtu == -1 && report.type == 0 && report.code == 0;
}

// Keeps the size under test as settled; the next one lies halfway.
void settle(search_state& search)
{
    // The record is bounded by the steps array, and sizes settled after it is full are dropped
    // rather than overwritten. A size counts as passed when passed has reached it.
    if (search.step_count < search.steps.size()) {
        search.steps[search.step_count++] = {search.size, search.passed >= search.size};
    }
    if (!search_done(search)) {
        // Example: passed 1280 and vanished 1500 give 1280 + 110 = 1390. misses is reset so the
        // new size gets its own lost_after tries.
        search.size = search.passed + (search.vanished - search.passed) / 2;
        search.misses = 0;
    }
}

bool settled(const search_state& search)
{
    // The size under test is decided once a reply has moved a bound onto or past it. For example,
    // a Packet Too Big of 1400 while 1450 is tested sets vanished to 1401.
    return search.size <= search.passed || search.size >= search.vanished;
}

}  // namespace

search_state start_search(std::int32_t passed, std::int32_t vanished)
{
    search_state search;
    search.passed = passed;
    search.vanished = vanished;
    search.ceiling = vanished;
    // Integer midpoint: passed 1280 and vanished 1500 start at 1390.
    search.size = passed + (vanished - passed) / 2;
    return search;
}

bool search_done(const search_state& search)
{
    // Two sizes 1 apart leave no size between them to test.
    return search.vanished - search.passed <= 1;
}

verdict take_reply(search_state& search, const hop_report& report)
{
    if (is_reached(report)) {
        // A reply that names its probe's size counts for that size, which may be an earlier size
        // answered late; otherwise it is taken as an answer for the size under test.
        const std::int32_t size = report.probe_size > 0 ? report.probe_size : search.size;
        if (size > search.passed) {
            search.passed = size;
            // A late answer to a size already counted as lost: it was not.
            if (search.passed >= search.vanished) {
                // Reopening up to the ceiling lets the search continue above the late answer, and
                // passed + 1 keeps vanished above passed when passed has reached the ceiling.
                search.vanished = std::max(search.ceiling, search.passed + 1);
            }
        }
    } else if (report.mtu == -1) {
        return verdict::stop;
    } else if (report.mtu > 0 && report.mtu < search.vanished) {
        // A Packet Too Big of N means N fits as far as that router, so N + 1 becomes the smallest
        // size not known to fit, never at or below passed.
        search.vanished = std::max(report.mtu + 1, search.passed + 1);
    }
    if (settled(search)) {
        settle(search);
    }
    return verdict::go_on;
}

void take_silence(search_state& search)
{
    // A single lost probe is only counted; the size is given up on the lost_after-th miss.
    if (++search.misses < lost_after) {
        return;
    }
    // min keeps any tighter bound that an earlier Packet Too Big set.
    search.vanished = std::min(search.vanished, search.size);
    settle(search);
}

std::chrono::steady_clock::duration search_wait(std::chrono::steady_clock::duration round_trip)
{
    // Example: a 50 ms round trip waits 200 ms, a 10 ms round trip is raised to the 100 ms floor,
    // and long round trips are capped at reply_wait.
    return std::clamp<std::chrono::steady_clock::duration>(round_trip * search_wait_round_trips,
                                                           shortest_search_wait, reply_wait);
}

finding loop_ending(const probe_state& state)
{
    // An exhausted budget or an empty list means the loop's last probe got no answer.
    if (state.tries_left == 0 || state.hop_count == 0) {
        return finding::no_answer;
    }
    const hop_report& last = state.hops[static_cast<std::size_t>(state.hop_count - 1)];
    // A last entry that is not a final report means the loop stopped because the list filled.
    if (last.mtu != -1) {
        return finding::full_list;
    }
    return is_reached(last) ? finding::reached : finding::error;
}

namespace {

using std::chrono::steady_clock;

// State shared by the search loop: the setup to probe with, the finding it updates, and when the
// host last answered, which answer_refill measures repeat probes from.
struct searching {
    const discovery& setup;
    path_finding& found;
    steady_clock::time_point last_answer;
};

// A router's report, this host's refusal, or the error that ends the
// search: listed as the loop lists them, beside the loop's own.
void keep(path_finding& found, const hop_report& report)
{
    // judge_report runs on a copy and only its hop list is taken back, so the loop's size, budget
    // and counters stay as the discovery left them.
    probe_state kept = found.state;
    (void)judge_report(kept, report);
    found.state.hops = kept.hops;
    found.state.hop_count = kept.hop_count;
}

// Replies until `deadline`, or until one settles the size under test.
verdict take_replies(searching& s, steady_clock::time_point deadline)
{
    search_state& search = s.found.search;
    const std::int32_t asked = search.size;
    // A copy at the size under test, so next_report matches replies against it without altering
    // the loop's state.
    probe_state at_size = s.found.state;
    at_size.size = asked;
    // Stops as soon as a reply moves the size under test or closes the gap, so a size already
    // settled is not waited on any longer.
    while (search.size == asked && !search_done(search)) {
        const auto report = next_report(s.setup, at_size, deadline);
        if (!report) {
            break;
        }
        if (is_reached(*report)) {
            // Arrivals restart the rate-limit clock and are not listed.
            s.last_answer = confined_clock();
        } else {
            keep(s.found, *report);
        }
        if (take_reply(search, *report) == verdict::stop) {
            s.found.ended_by = *report;
            return verdict::stop;
        }
    }
    return verdict::go_on;
}

// How a probe loop ended, its size, and the report it ended by.
void end_loop(path_finding& found)
{
    found.how = loop_ending(found.state);
    found.size = found.state.size;
    if (found.how == finding::reached || found.how == finding::error) {
        // Only these two endings have a final report as the last entry, and hop_count is at least
        // 1 there because an empty list yields no_answer.
        found.ended_by = found.state.hops[static_cast<std::size_t>(found.state.hop_count - 1)];
    }
}

verdict search_path(searching& s, steady_clock::duration wait)
{
    search_state& search = s.found.search;
    while (!search_done(search)) {
        const std::int32_t asked = search.size;
        // After a miss, the repeat probe waits until the host could have earned an answer again
        // since its last one. Replies that arrive meanwhile may settle the size first.
        if (search.misses > 0) {
            if (take_replies(s, s.last_answer + answer_refill) == verdict::stop) {
                return verdict::stop;
            }
            if (search.size != asked || search_done(search)) {
                continue;
            }
        }
        // A size this host refuses to send is settled at once by the local limit, which acts as a
        // Packet Too Big.
        if (const auto refused = send_one(s.setup, asked, send_check::device_mtu)) {
            keep(s.found, refused->report);
            (void)take_reply(search, refused->report);
            continue;
        }
        if (take_replies(s, confined_clock() + wait) == verdict::stop) {
            return verdict::stop;
        }
        // Silence counts only if nothing moved the size during the wait.
        if (search.size == asked && !search_done(search)) {
            take_silence(search);
        }
    }
    return verdict::go_on;
}

}  // namespace

path_finding find_path(const discovery& setup)
{
    path_finding found;
    found.target = address_text(setup.filter->remote_address);
    found.state = discover(setup, first_state(setup));
    end_loop(found);
    const std::int32_t ceiling = found.state.size;
    // A loop that ended by a report, or whose silent size is already 1280, leaves nothing to
    // search.
    if (found.how != finding::no_answer || ceiling <= minimum_mtu) {
        return found;
    }
    probe_state at_minimum = found.state;
    at_minimum.size = minimum_mtu;
    // A fresh budget of lost_after tries at 1280, with the counters cleared, tells a silent host
    // from a black hole.
    at_minimum.tries_left = lost_after;
    at_minimum.unanswered = 0;
    at_minimum.encapsulated = false;
    found.state = discover(setup, at_minimum);
    end_loop(found);
    // If 1280 does not reach the host either, that finding stands unchanged.
    if (found.how != finding::reached) {
        return found;
    }
    searching s{setup, found, confined_clock()};
    // The search runs between 1280, known to pass, and the size that went unanswered.
    found.search = start_search(found.state.size, ceiling);
    if (search_path(s, search_wait(found.state.round_trip)) == verdict::stop) {
        found.how = finding::error;
        return found;
    }
    found.size = found.search.passed;
    found.how = finding::black_hole;
    // A late answer from the size that went unanswered: no black hole after all.
    if (found.size >= ceiling) {
        found.how = finding::reached;
        found.state.size = found.size;
    }
    return found;
}
