#include "check/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

namespace {

// The guidelines' own examples, and what is not a range.
TEST(Ranges, AlertOutsideOrInside)
{
    const struct {
        const char* text;
        std::vector<double> alerting;
        std::vector<double> quiet;
    } cases[] = {
        {"10", {-1, 10.5, 11}, {0, 5, 10}}, {"10:", {-5, 9.9}, {10, 1e9}},
        {"~:10", {10.1, 1500}, {-1e9, 10}}, {"10:20", {9, 21}, {10, 15, 20}},
        {"@10:20", {10, 15, 20}, {9, 21}},  {"1400:", {1399, 1280}, {1400, 1500}},
        {"-5.5:+3", {-6, 4}, {-5.5, 0, 3}}, {":", {-1}, {0, 1500}},
    };
    for (const auto& c : cases) {
        const auto r = parse_range(c.text);
        ASSERT_TRUE(r) << c.text;
        for (const double v : c.alerting) {
            EXPECT_TRUE(alerts(*r, v)) << c.text << " " << v;
        }
        for (const double v : c.quiet) {
            EXPECT_FALSE(alerts(*r, v)) << c.text << " " << v;
        }
    }
    for (const char* bad : {"", "@", "~", "abc", "10:20:30", "20:10", "1e3", "0x10", "inf", "1.2.3",
                            "10:a", "--1", "1-", "@~"}) {
        EXPECT_FALSE(parse_range(bad)) << bad;
    }
}

path_finding found(finding how, std::int32_t size)
{
    path_finding f;
    f.how = how;
    f.size = size;
    return f;
}

TEST(StatusOf, ThresholdsOnlyWhereTheHostAnswered)
{
    check_options options;
    options.warning = parse_range("1400:");
    options.critical = parse_range("1280:");
    const struct {
        path_finding found;
        plugin_status status;
    } cases[] = {
        {found(finding::reached, 1500), plugin_status::ok},
        {found(finding::reached, 1400), plugin_status::ok},
        {found(finding::reached, 1399), plugin_status::warning},
        {found(finding::reached, 1000), plugin_status::critical},
        {found(finding::black_hole, 1500), plugin_status::critical},
        {found(finding::error, 1500), plugin_status::critical},
        {found(finding::no_answer, 1500), plugin_status::critical},
        {found(finding::full_list, 1400), plugin_status::critical},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(c.found, options), c.status)
            << static_cast<int>(c.found.how) << " " << c.found.size;
    }
}

TEST(CommandLine, OptionsAndWhatIsWrongWithThem)
{
    const struct {
        std::vector<std::string> words;
        asked_for what;
        std::string problem;
        unsigned timeout = default_timeout;
        std::string_view method = "udp";
        unsigned port = default_port;
    } cases[] = {
        {{"-H", "h", "-w", "1400:", "-c", "1280:"}, asked_for::check, ""},
        {{"--hostname=h", "--timeout", "5"}, asked_for::check, "", 5},
        {{"-Hh", "-t7"}, asked_for::check, "", 7},
        {{"-H", "h", "-h"}, asked_for::help, ""},
        {{"--version"}, asked_for::version, ""},
        {{}, asked_for::nothing_valid, "no host: -H is required"},
        {{"-H"}, asked_for::nothing_valid, "-H needs a value"},
        {{"-H", "h", "-x"}, asked_for::nothing_valid, "unknown option: -x"},
        // getopt_long's: a unique prefix is the name, and -- ends the options.
        {{"-H", "h", "--hostnam=h"}, asked_for::check, ""},
        {{"-H", "h", "--hostnames=h"}, asked_for::nothing_valid, "unknown option: --hostnames=h"},
        {{"-H", "h", "--p=tcp"}, asked_for::nothing_valid, "unknown option: --p=tcp"},
        {{"-H", "h", "--"}, asked_for::check, ""},
        {{"-H", "h", "--", "-t", "5"}, asked_for::nothing_valid, "unexpected operand: -t"},
        {{"-H", "h", "--version=1"}, asked_for::nothing_valid, "-V takes no value"},
        // Probe methods, and the port of TCP's.
        {{"-H", "h", "-P", "tcp"}, asked_for::check, "", default_timeout, "tcp"},
        {{"-H", "h", "--probe=icmp"}, asked_for::check, "", default_timeout, "icmp"},
        {{"-H", "h", "-p", "22"}, asked_for::check, "", default_timeout, "tcp", 22},
        {{"-H", "h", "--pro", "tcp", "--po=65535"},
         asked_for::check,
         "",
         default_timeout,
         "tcp",
         65535},
        {{"-H", "h", "-P", "sctp"}, asked_for::nothing_valid, "invalid value for -P: sctp"},
        {{"-H", "h", "-p", "0"}, asked_for::nothing_valid, "invalid value for -p: 0"},
        {{"-H", "h", "-p", "65536"}, asked_for::nothing_valid, "invalid value for -p: 65536"},
        {{"-H", "h", "-p", "4x"}, asked_for::nothing_valid, "invalid value for -p: 4x"},
        {{"-H", "h", "-p", "22", "-P", "icmp"},
         asked_for::nothing_valid,
         "-p is the port of -P tcp, not of -P icmp"},
        {{"-H", "h", "-P", "udp", "-p", "22"},
         asked_for::nothing_valid,
         "-p is the port of -P tcp, not of -P udp"},
        {{"-H", "h", "extra"}, asked_for::nothing_valid, "unexpected operand: extra"},
        {{"-H", "h", "-t", "0"}, asked_for::nothing_valid, "invalid value for -t: 0"},
        {{"-H", "h", "-t", "3s"}, asked_for::nothing_valid, "invalid value for -t: 3s"},
        {{"-H", "h", "-c", "1280"}, asked_for::check, ""},
        {{"-H", "h", "-c", "12:80:"}, asked_for::nothing_valid, "invalid value for -c: 12:80:"},
        {{"-H", "", "-w", "1"}, asked_for::nothing_valid, "invalid value for -H: "},
        {{"-H", "h", "-V=1"}, asked_for::nothing_valid, "unknown option: -="},
        // The server test: by TCP, 10 s unless told.
        {{"-H", "h", "-S"}, asked_for::check, "", default_server_timeout, "tcp"},
        {{"-H", "h", "--server", "-p", "80", "-u", "/big", "-t", "3"},
         asked_for::check,
         "",
         3,
         "tcp",
         80},
        {{"-H", "h", "-S", "-P", "udp"},
         asked_for::nothing_valid,
         "-S tests a server by TCP, not by -P udp"},
        {{"-H", "h", "-S", "-P", "icmp"},
         asked_for::nothing_valid,
         "-S tests a server by TCP, not by -P icmp"},
        {{"-H", "h", "-u", "/big"}, asked_for::nothing_valid, "-u is the path of -S"},
        {{"-H", "h", "-S", "-u", "/a b"}, asked_for::nothing_valid, "invalid value for -u: /a b"},
        {{"-H", "h", "-S", "-u", "big"}, asked_for::nothing_valid, "invalid value for -u: big"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("check_pmtu6")};
        std::string shown;
        for (const auto& w : c.words) {
            argv.push_back(const_cast<char*>(w.c_str()));
            shown += w + " ";
        }
        const command_line line = read_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.what, c.what) << shown;
        EXPECT_EQ(line.problem.view(), c.problem) << shown;
        EXPECT_EQ(line.options.timeout, c.timeout) << shown;
        if (line.what == asked_for::check) {
            EXPECT_EQ(line.options.method->name, c.method) << shown;
            EXPECT_EQ(line.options.port, c.port) << shown;
            EXPECT_EQ(line.options.server, shown.find("-S") != std::string::npos ||
                                               shown.find("--server") != std::string::npos)
                << shown;
        }
    }
}

hop_report report_from(const char* address, std::int32_t mtu, std::uint8_t type = 0,
                       std::uint8_t code = 0)
{
    hop_report r;
    r.mtu = mtu;
    std::strncpy(r.address.data(), address, r.address.size() - 1);
    r.type = type;
    r.code = code;
    return r;
}

// The status line names what ended probing, even where the list of reports
// was full; UDP's silence names the way out.
TEST(StatusReport, WhatEndedProbingAndTheWayOut)
{
    path_finding full = found(finding::error, 1400);
    for (auto& hop : full.state.hops) {
        hop = report_from("2001:db8::1", 1400);
    }
    full.state.hop_count = max_hops;
    full.ended_by = report_from("2001:db8::5", -1, 1, 1);
    path_finding silent = found(finding::no_answer, 1500);
    std::strcpy(silent.target.data(), "2001:db8::9");
    path_finding silent_tcp = silent;
    silent_tcp.protocol = IPPROTO_TCP;
    check_options udp;
    check_options tcp;
    tcp.method = &tcp_probes;
    const struct {
        const path_finding& found;
        const check_options& options;
        std::string_view first_line;
    } cases[] = {
        {full, udp, "PMTU6 CRITICAL - unreach-admin from 2001:db8::5 | time=0.000001s"},
        {silent, udp,
         "PMTU6 CRITICAL - no answer from 2001:db8::9 at any size, 1280 included; try -P tcp -p "
         "443 or -P icmp | time=0.000001s"},
        {silent_tcp, tcp,
         "PMTU6 CRITICAL - no answer from 2001:db8::9 at any size, 1280 included | "
         "time=0.000001s"},
    };
    for (const auto& c : cases) {
        const status_text text = status_report(c.found, c.options, 1);
        EXPECT_EQ(text.view().substr(0, text.view().find('\n')), c.first_line);
    }
}

hop_report reached(std::int32_t size)
{
    hop_report r;
    r.mtu = -1;
    r.probe_size = size;
    return r;
}

hop_report too_big(std::int32_t mtu)
{
    hop_report r;
    r.mtu = mtu;
    return r;
}

// A path as the search meets it: the largest size that reaches the host; a
// router before it that reports `reported` for larger probes (0: none); the
// answers the host gives before it falls silent; and whether its answers
// are rate-limited, so that a round's sizes leave one by one until one is
// answered, and its control only after none was.
struct path_behaviour {
    std::int32_t mtu = 1500;
    std::int32_t reported = 0;
    std::int32_t answers = 1000;
    bool limited = true;
};

struct simulated {
    search_state search;
    std::vector<std::vector<std::int32_t>> rounds;  // the sizes each round asked, control last
    std::int32_t answers = 0;                       // the host's answers spent
    search_end end = search_end::done;
};

// Runs the search on `path`, each round settled at once, until it is done,
// or three rounds in a row go unanswered (five before anything passed).
simulated simulate(const path_behaviour& path)
{
    simulated run;
    run.search = begin_search(1500);
    int unanswered = 0;
    while (!search_done(run.search) && run.rounds.size() < 40) {
        const search_round round = next_round(run.search);
        std::vector<hop_report> replies;
        std::vector<std::int32_t> asked;
        std::size_t sent = 0;
        std::int32_t first = 0;
        auto probe = [&](std::int32_t size) {
            asked.push_back(size);
            if (path.reported > 0 && size > path.reported) {
                replies.insert(replies.begin(), too_big(path.reported));
            } else if (size <= path.mtu && run.answers < path.answers) {
                ++run.answers;
                replies.push_back(reached(size));
                first = first == 0 ? size : first;
            }
        };
        for (; sent < round.count && !(path.limited && first > 0); ++sent) {
            probe(round.sizes[sent]);
        }
        if (round.control > 0 && !(path.limited && first > 0)) {
            probe(round.control);
        }
        run.rounds.push_back(asked);
        if (first > 0) {
            take_round(run.search, round, sent, first);
        } else {
            take_nothing(run.search);
        }
        for (const hop_report& reply : replies) {
            (void)take_reply(run.search, reply);
        }
        const bool moot = round.sizes[sent - 1] >= run.search.vanished;
        unanswered = first > 0 || moot ? 0 : unanswered + 1;
        if (unanswered >= (run.search.passed == 0 ? 5 : 3)) {
            run.end = search_end::silent;
            break;
        }
    }
    return run;
}

// Probes alone, on a path that carries `mtu` and drops the rest without a
// word: the search ends 1 apart, at the path's size, whatever the size, in
// the same rounds whether its sizes leave at once or one by one; one by
// one, within the burst of six answers a rate-limited host gives.
TEST(Search, FindsTheLargestSizeThatGetsThrough)
{
    const struct {
        std::int32_t mtu;
        std::size_t rounds;
        std::int32_t answers;  // one by one
    } cases[] = {
        {1280, 4, 4}, {1281, 6, 6}, {1300, 6, 6}, {1379, 5, 5}, {1380, 4, 4},
        {1400, 4, 4}, {1417, 5, 5}, {1450, 4, 4}, {1451, 4, 4}, {1452, 4, 4},
        {1492, 4, 4}, {1498, 5, 5}, {1499, 4, 4},
    };
    for (const auto& c : cases) {
        for (const bool limited : {true, false}) {
            const simulated run = simulate({.mtu = c.mtu, .limited = limited});
            EXPECT_EQ(run.search.passed, c.mtu) << c.mtu << " " << limited;
            EXPECT_EQ(run.search.vanished, c.mtu + 1) << c.mtu << " " << limited;
            EXPECT_EQ(search_finding(run.search, run.end, {}), finding::black_hole) << c.mtu;
            EXPECT_EQ(run.rounds.size(), c.rounds) << c.mtu << " " << limited;
            if (limited) {
                EXPECT_EQ(run.answers, c.answers) << c.mtu;
            }
        }
    }
}

// The sizes each round asks, the control last: the top with the IPv6
// minimum; the common sizes below the top from the largest down; then
// whether the largest that passed is exact; only off the table, the sizes
// between; a Packet Too Big's size next.
TEST(Search, TheTableFirstTheBisectionAfterIt)
{
    using rounds = std::vector<std::vector<std::int32_t>>;
    const std::vector<std::int32_t> table = {1500, 1492, 1480, 1476, 1460, 1452,
                                             1450, 1440, 1420, 1400, 1380};
    auto scan = [&table](std::int32_t control) {
        std::vector<std::int32_t> sizes = table;
        sizes.push_back(control);
        return sizes;
    };
    const struct {
        const char* name;
        path_behaviour path;
        rounds asked;
        finding found;
        std::int32_t passed;
    } cases[] = {
        {"a flat path", {.mtu = 1500}, {{1500}}, finding::reached, 1500},
        {"a Packet Too Big",
         {.mtu = 1400, .reported = 1400},
         {{1500, 1280}, {1400}},
         finding::reached,
         1400},
        {"a black hole at a common size, sent at once",
         {.mtu = 1400, .limited = false},
         {{1500, 1280}, scan(1279), {1401, 1278}, {1401, 1277}},
         finding::black_hole,
         1400},
        {"the same, one by one",
         {.mtu = 1400},
         {{1500, 1280},
          {1500, 1492, 1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400},
          {1401, 1278},
          {1401, 1277}},
         finding::black_hole,
         1400},
        {"a black hole at the IPv6 minimum",
         {.mtu = 1280},
         {{1500, 1280}, scan(1279), {1281, 1278}, {1281, 1277}},
         finding::black_hole,
         1280},
        {"off the table",
         {.mtu = 1417, .limited = false},
         {{1500, 1280},
          scan(1279),
          {1401, 1278},
          {1420, 1419, 1418, 1417, 1416, 1415, 1414, 1413, 1412, 1411,
           1410, 1409, 1408, 1407, 1406, 1405, 1404, 1403, 1402, 1277},
          {1418, 1276}},
         finding::black_hole,
         1417},
        {"a Packet Too Big, then a black hole behind it",
         {.mtu = 1400, .reported = 1480},
         {{1500, 1280},
          {1480, 1279},
          {1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400},
          {1401, 1277},
          {1401, 1276}},
         finding::black_hole,
         1400},
        {"a host that answers 1280, then nothing",
         {.mtu = 1400, .answers = 1},
         {{1500, 1280},
          {1500, 1492, 1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400, 1380, 1279},
          {1500, 1492, 1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400, 1380, 1278},
          {1500, 1492, 1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400, 1380, 1277}},
         finding::stopped_answering,
         1280},
        {"a host that stops after 1400 passed",
         {.mtu = 1400, .answers = 2},
         {{1500, 1280},
          {1500, 1492, 1480, 1476, 1460, 1452, 1450, 1440, 1420, 1400},
          {1401, 1278},
          {1401, 1277},
          {1401, 1276}},
         finding::stopped_answering,
         1400},
        {"a silent host",
         {.answers = 0},
         {{1500, 1280}, {1500, 1279}, {1500, 1278}, {1500, 1277}, {1500, 1276}},
         finding::no_answer,
         0},
    };
    for (const auto& c : cases) {
        const simulated run = simulate(c.path);
        EXPECT_EQ(run.rounds, c.asked) << c.name;
        EXPECT_EQ(search_finding(run.search, run.end, {}), c.found) << c.name;
        EXPECT_EQ(run.search.passed, c.passed) << c.name;
    }
}

// From the top down, as the monitoring front ends search: each row a
// sequence of what came back ('r' the host reached by a probe of the size,
// 's' a round whose control alone was answered, 'p' a Packet Too Big of
// the size), and what the search says when it ends there: done, silent, or
// cut short by its time.
TEST(Search, FromTheTopWhatEachPathEndsIn)
{
    const struct {
        const char* name;
        std::vector<std::pair<char, std::int32_t>> events;
        search_end end;
        finding found;
        std::int32_t passed;
    } cases[] = {
        {"a flat path", {{'r', 1500}}, search_end::done, finding::reached, 1500},
        {"a Packet Too Big, then its size",
         {{'p', 1400}, {'r', 1400}},
         search_end::done,
         finding::reached,
         1400},
        {"the reference alone: not yet lost, nothing sized",
         {{'r', 1280}, {'s', 0}},
         search_end::out_of_time,
         finding::timed_out,
         1280},
        {"the top lost: a black hole below, cut short",
         {{'r', 1280}, {'s', 0}, {'s', 0}},
         search_end::out_of_time,
         finding::black_hole,
         1280},
        {"the top answered late",
         {{'r', 1280}, {'s', 0}, {'s', 0}, {'r', 1500}},
         search_end::done,
         finding::reached,
         1500},
        {"a Packet Too Big explains the loss",
         {{'r', 1280}, {'s', 0}, {'s', 0}, {'p', 1390}, {'r', 1390}},
         search_end::done,
         finding::reached,
         1390},
        {"the reference, then silence",
         {{'r', 1280}},
         search_end::silent,
         finding::stopped_answering,
         1280},
        {"nothing at all", {}, search_end::silent, finding::no_answer, 0},
        {"nothing by the deadline", {}, search_end::out_of_time, finding::timed_out, 0},
    };
    for (const auto& c : cases) {
        search_state search = begin_search(1500);
        for (const auto& [event, size] : c.events) {
            if (event == 's') {
                const search_round round = next_round(search);
                take_round(search, round, round.count, round.control);
            } else {
                hop_report r = reached(size);
                r.mtu = event == 'p' ? size : -1;
                (void)take_reply(search, r);
            }
        }
        EXPECT_EQ(search_done(search), c.end == search_end::done) << c.name;
        EXPECT_EQ(search_finding(search, c.end, {}), c.found) << c.name;
        EXPECT_EQ(search.passed, c.passed) << c.name;
    }
    // Cut short after a whole reply's wait of silence: as silent as it gets.
    search_state answered = begin_search(1500);
    (void)take_reply(answered, reached(1280));
    EXPECT_EQ(search_finding(answered, search_end::out_of_time, reply_wait),
              finding::stopped_answering);
    EXPECT_EQ(search_finding(begin_search(1500), search_end::out_of_time, reply_wait),
              finding::no_answer);
    // The control: the probe of 1280 before anything passed, then a size
    // below, another for each round, so that a late answer to one is never
    // taken for another's.
    search_state controls = begin_search(1500);
    EXPECT_EQ(next_round(controls).control, 1280);
    (void)take_reply(controls, reached(1400));
    for (const std::int32_t expected : {1280, 1279, 1278}) {
        EXPECT_EQ(next_round(controls).control, expected);
        take_nothing(controls);
    }
    controls.rounds = 64;
    EXPECT_EQ(next_round(controls).control, 1280);
}

TEST(Search, OnceUnansweredIsNotLostALateAnswerReopensATooBigBounds)
{
    search_state search = begin_search(1500);
    (void)take_reply(search, reached(1280));
    search_round round = next_round(search);
    ASSERT_EQ(round.sizes[0], 1500);
    take_round(search, round, round.count, round.control);
    EXPECT_EQ(search.vanished, 1501);  // one silence is not a loss
    EXPECT_EQ(smallest_missed(search), 1500);
    round = next_round(search);
    take_round(search, round, round.count, round.control);
    EXPECT_EQ(search.vanished, 1500);
    EXPECT_EQ(smallest_missed(search), 1380);
    // The answer to 1500 came after all: the search opens up to the ceiling.
    (void)take_reply(search, reached(1500));
    EXPECT_EQ(search.passed, 1500);
    EXPECT_EQ(search.vanished, 1501);
    EXPECT_TRUE(search_done(search));
    // A Packet Too Big bounds the search, and its size is asked next.
    search = begin_search(1500);
    (void)take_reply(search, reached(1280));
    (void)take_reply(search, too_big(1420));
    EXPECT_EQ(search.vanished, 1421);
    round = next_round(search);
    EXPECT_EQ(std::vector<std::int32_t>(round.sizes.begin(), round.sizes.begin() + 1),
              std::vector<std::int32_t>{1420});
    // Unanswered once, it is sought like any other size.
    take_round(search, round, round.count, round.control);
    EXPECT_EQ(next_round(search).sizes[0], 1420);
    EXPECT_EQ(next_round(search).sizes[1], 1400);
    hop_report admin;
    admin.mtu = -1;
    admin.type = 1;
    admin.code = 1;
    EXPECT_EQ(take_reply(search, admin), verdict::stop);
}

// A path as the hop search meets it: the target at hop `target`, the
// routers before it; the lost size reaching the first `reaches` of them;
// the routers that send no Time Exceeded; the target's distance its answers
// tell (0: the true one).
struct hops_path {
    std::int32_t target = 7;
    std::int32_t reaches = 3;
    std::vector<std::int32_t> silent{};
    std::int32_t told = 0;
};

struct hops_run {
    std::vector<std::int32_t> asked;
    std::string place;
};

hops_run run_hops(const hops_path& path)
{
    hops_run run;
    hop_search search = begin_hop_search(path.told > 0 ? path.told : path.target);
    for (std::int32_t hop = 0; (hop = next_hop(search)) > 0 && run.asked.size() < 20;) {
        run.asked.push_back(hop);
        const std::string from = "r" + std::to_string(hop);
        const bool silent =
            std::find(path.silent.begin(), path.silent.end(), hop) != path.silent.end();
        const hop_answer answer = hop >= path.target    ? hop_answer::target
                                  : silent              ? hop_answer::silent
                                  : hop <= path.reaches ? hop_answer::reached
                                                        : hop_answer::not_reached;
        take_hop(search, hop, answer, hop >= path.target ? "host" : from);
    }
    const hole_place place = place_of(search);
    const std::array<const char*, 5> kinds = {"unknown", "after", "before", "between", "no router"};
    run.place = kinds[static_cast<std::size_t>(place.kind)];
    for (const auto& [hop, from] :
         {std::pair{place.after, place.after_from}, std::pair{place.before, place.before_from}}) {
        if (hop > 0) {
            run.place += " " + std::to_string(hop) + " " + from.data();
        }
    }
    run.place += " hop=" + std::to_string(last_hop_reached(place));
    return run;
}

// Which hop limits the search asks, and where it says the size dies: never
// a hop the size does not reach as reached, nor one it reaches as the next.
TEST(HopSearch, TheHopsAskedAndWhereTheSizeDies)
{
    const struct {
        const char* name;
        hops_path path;
        std::vector<std::int32_t> asked;
        std::string_view place;
    } cases[] = {
        {"after a router halfway", {}, {3, 5, 4}, "after 3 r3 4 r4 hop=3"},
        {"the last router before the host",
         {.reaches = 6},
         {3, 5, 6, 7},
         "after 6 r6 7 host hop=6"},
        {"before the first router", {.reaches = 0}, {3, 1}, "before 1 r1 hop=0"},
        {"a silent router next to the hole",
         {.silent = {3}},
         {3, 4, 2},
         "between 2 r2 4 r4 hop=-1"},
        {"silent routers before the hole",
         {.reaches = 2, .silent = {1, 2}},
         {3, 1, 2},
         "before 3 r3 hop=-1"},
        {"every router silent",
         {.silent = {1, 2, 3, 4, 5, 6}},
         {3, 4, 2, 5, 1, 6, 7},
         "no router 7 host hop=-1"},
        {"no router at all", {.target = 1, .reaches = 0}, {1}, "before 1 host hop=0"},
        {"a target farther than its answers tell",
         {.reaches = 5, .told = 4},
         {2, 3, 4, 6, 5},
         "after 5 r5 6 r6 hop=5"},
        {"a target nearer than its answers tell",
         {.target = 4, .reaches = 3, .told = 7},
         {3, 5, 4},
         "after 3 r3 4 host hop=3"},
    };
    for (const auto& c : cases) {
        const hops_run run = run_hops(c.path);
        EXPECT_EQ(run.asked, c.asked) << c.name;
        EXPECT_EQ(run.place, c.place) << c.name;
    }
    // The distance, from the hop limit the target's answer arrived with.
    for (const auto& [arrived, hops] : {std::pair{64, 1}, {60, 5}, {120, 9}, {250, 6}, {0, 0}}) {
        EXPECT_EQ(target_distance(static_cast<std::uint8_t>(arrived)), hops) << arrived;
    }
}

}  // namespace
