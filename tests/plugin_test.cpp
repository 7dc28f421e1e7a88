#include "check/plugin.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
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

// Probes alone, on a path that carries `mtu` and drops the rest without a
// word: the search ends 1 apart, at the path's size, from either side.
TEST(Search, FindsTheLargestSizeThatGetsThrough)
{
    for (const std::int32_t mtu : {1280, 1281, 1400, 1492, 1498, 1499}) {
        search_state search = start_search(1280, 1500);
        for (int steps = 0; !search_done(search) && steps < 40; ++steps) {
            if (search.size <= mtu) {
                EXPECT_EQ(take_reply(search, reached(search.size)), verdict::go_on);
            } else {
                take_silence(search);
            }
        }
        EXPECT_EQ(search.passed, mtu);
        EXPECT_EQ(search.vanished, mtu + 1);
        EXPECT_LE(search.step_count, 8U) << mtu;
    }
}

// From the top down, as the monitoring front ends search: each row a
// sequence of what came back ('r' the host reached by a probe of the size,
// 's' an unanswered try, 'p' a Packet Too Big of the size), and what the
// search then says.
TEST(Search, FromTheTopWhatEachPathEndsIn)
{
    const struct {
        const char* name;
        std::vector<std::pair<char, std::int32_t>> events;
        finding found;
        std::int32_t passed;
    } cases[] = {
        {"a flat path", {{'r', 1500}}, finding::reached, 1500},
        {"a Packet Too Big, then its size", {{'p', 1400}, {'r', 1400}}, finding::reached, 1400},
        {"the reference alone: not yet lost", {{'r', 1280}, {'s', 0}}, finding::no_answer, 1280},
        {"the top lost: a black hole below",
         {{'r', 1280}, {'s', 0}, {'s', 0}},
         finding::black_hole,
         1280},
        {"the top answered late",
         {{'r', 1280}, {'s', 0}, {'s', 0}, {'r', 1500}},
         finding::reached,
         1500},
        {"a Packet Too Big explains the loss",
         {{'r', 1280}, {'s', 0}, {'s', 0}, {'p', 1390}, {'r', 1390}},
         finding::reached,
         1390},
        {"nothing at all", {}, finding::no_answer, 0},
    };
    for (const auto& c : cases) {
        search_state search = begin_search(1500);
        for (const auto& [event, size] : c.events) {
            if (event == 's') {
                take_silence(search);
            } else {
                hop_report r = reached(size);
                r.mtu = event == 'p' ? size : -1;
                (void)take_reply(search, r);
            }
        }
        // A search that ends settles every size between: none vanishes.
        if (c.found != finding::no_answer || search.passed == 0) {
            EXPECT_EQ(search_finding(search), c.found) << c.name;
        } else {
            EXPECT_FALSE(search_done(search)) << c.name;
        }
        EXPECT_EQ(search.passed, c.passed) << c.name;
    }
    // The control: the probe of 1280 before anything answered, then a size
    // known to pass, another for each pair.
    EXPECT_EQ(control_size(begin_search(1500), 5), 1280);
    search_state passed = start_search(1400, 1500);
    EXPECT_EQ(control_size(passed, 0), 1400);
    EXPECT_EQ(control_size(passed, 3), 1397);
    EXPECT_EQ(control_size(passed, 8), 1400);
}

TEST(Search, OnceUnansweredIsNotLostALateAnswerReopensATooBigBounds)
{
    search_state search = start_search(1280, 1500);
    ASSERT_EQ(search.size, 1390);
    take_silence(search);
    EXPECT_EQ(search.size, 1390);  // one silence is not a loss
    take_silence(search);
    EXPECT_EQ(search.vanished, 1390);
    EXPECT_EQ(search.size, 1335);
    // The answer to 1390 came after all: the search opens up to the ceiling.
    (void)take_reply(search, reached(1390));
    EXPECT_EQ(search.passed, 1390);
    EXPECT_EQ(search.vanished, 1500);
    EXPECT_EQ(search.size, 1445);
    hop_report too_big;
    too_big.mtu = 1420;
    (void)take_reply(search, too_big);
    EXPECT_EQ(search.vanished, 1421);
    EXPECT_EQ(search.size, 1420);  // the size it names is tried next
    hop_report admin;
    admin.mtu = -1;
    admin.type = 1;
    admin.code = 1;
    EXPECT_EQ(take_reply(search, admin), verdict::stop);
}

}  // namespace
