/*
 * Checks the exporter's steps that need no network, each fed exact values. The /probe query and
 * scrape timeout header are read into a probe order and a time budget, and the listen address and
 * command line into options. What a probe's process leaves, its bytes and wait status, becomes an
 * outcome. An outcome, or the exporter's counts, is then written as Prometheus text. Outcomes are
 * built by hand as a probe would fill them, and samples() keeps only the series lines, in order,
 * so rows compare what a scrape shows.
 */
#include "exporter/exporter.h"
#include "exporter/metrics.h"
#include "exporter/prober.h"
#include "exporter/scrape_request.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The query of /probe, as Prometheus and people send it.
TEST(ProbeQuery, WhatEachQueryOrders)
{
    // Without a probe or port, the method is udp and the port 443; a port alone makes it tcp. The
    // target is percent-decoded and loses the brackets round an IPv6 address, while empty or
    // unknown pairs are passed over. A port must be plain digits from 1 to 65535, so %2B1, decoded
    // to +1, is refused. A target may hold no broken escape and no byte below a blank, NUL and
    // newline included. A key echoed in a problem shows a control byte as '?'.
    const struct {
        const char* query;
        std::string_view target;
        std::string_view method;
        unsigned port;
        std::string_view problem;
    } cases[] = {
        {"target=2001:db8::1", "2001:db8::1", "udp", 443, ""},
        // Prometheus's own: sorted, percent-encoded.
        {"probe=tcp&target=2001%3Adb8%3A3%3A%3A2", "2001:db8:3::2", "tcp", 443, ""},
        {"port=22&target=h", "h", "tcp", 22, ""},
        {"port=8443&probe=tcp&target=h", "h", "tcp", 8443, ""},
        {"target=%5B2001%3Adb8%3A%3A1%5D&probe=icmp", "2001:db8::1", "icmp", 443, ""},
        {"module=pmtu&target=h&&", "h", "udp", 443, ""},
        {"target=h&a_name_longer_than_sixteen_bytes=1", "h", "udp", 443, ""},
        {"target=web.example&probe=udp", "web.example", "udp", 443, ""},
        {"", "", "udp", 443, "no target: ?target=HOST is required"},
        {"target=", "", "udp", 443, "no target: ?target=HOST is required"},
        {"probe=tcp", "", "udp", 443, "no target: ?target=HOST is required"},
        {"target=a&target=b", "", "udp", 443, "target given twice"},
        {"target=h&probe=sctp", "", "udp", 443, "unknown probe method: sctp (udp, tcp or icmp)"},
        {"target=h&port=0", "", "udp", 443, "port out of range: 0 (1 to 65535)"},
        {"target=h&port=65536", "", "udp", 443, "port out of range: 65536 (1 to 65535)"},
        {"target=h&port=%2B1", "", "udp", 443, "port out of range: +1 (1 to 65535)"},
        {"target=h&probe=icmp&port=22", "", "udp", 443, "port is for probe=tcp, not probe=icmp"},
        {"target=h%2", "", "udp", 443, "malformed target"},
        {"target=h%zz", "", "udp", 443, "malformed target"},
        {"target=h%00", "", "udp", 443, "malformed target"},
        {"target=h%0Aprobe_success%201", "", "udp", 443, "malformed target"},
        {"target", "", "udp", 443, "malformed query: target"},
        {"ta%rget=h", "", "udp", 443, "malformed query: ta%rget=h"},
        {"ta%rget\n=h", "", "udp", 443, "malformed query: ta%rget?=h"},
    };
    for (const auto& c : cases) {
        const probe_order order = read_probe_query(c.query);
        EXPECT_EQ(order.problem.view(), c.problem) << c.query;
        // Where a problem is found, the rest of the order is not compared, and method is
        // dereferenced only for a taken query.
        if (c.problem.empty()) {
            EXPECT_EQ(order.target.view(), c.target) << c.query;
            EXPECT_EQ(order.method->name, c.method) << c.query;
            EXPECT_EQ(order.port, c.port) << c.query;
        }
    }
    // The server test, and a path to ask an HTTP server for.
    const struct {
        const char* query;
        bool server;
        std::string_view path;
        unsigned port;
        std::string_view problem;
    } server_cases[] = {
        {"probe=server&target=h", true, "/", 443, ""},
        {"path=%2Fbig&port=80&probe=server&target=h", true, "/big", 80, ""},
        {"path=/big&target=h", false, "", 443, "path is for probe=server"},
        {"path=big&probe=server&target=h", false, "", 443,
         "malformed path: a path starts with / and has no blank"},
        {"path=/a%20b&probe=server&target=h", false, "", 443,
         "malformed path: a path starts with / and has no blank"},
    };
    // probe=server makes the method tcp and the path "/", with the port still 443 unless given. A
    // path is taken only with probe=server, must start with /, and once decoded may hold no blank,
    // so %20 is refused.
    for (const auto& c : server_cases) {
        const probe_order order = read_probe_query(c.query);
        EXPECT_EQ(order.problem.view(), c.problem) << c.query;
        if (c.problem.empty()) {
            EXPECT_EQ(order.server, c.server) << c.query;
            EXPECT_EQ(order.path.view(), c.path) << c.query;
            EXPECT_EQ(order.port, c.port) << c.query;
            EXPECT_EQ(order.method->name, "tcp") << c.query;
        }
    }
    // 253 bytes of target is the longest taken; 254 is refused, and so is a far longer one, for
    // its length.
    const std::string longest = "target=" + std::string(253, 'a');
    EXPECT_EQ(read_probe_query(longest).problem.view(), "");
    EXPECT_EQ(read_probe_query(longest + "a").problem.view(), "target longer than 253 bytes");
    EXPECT_EQ(read_probe_query(longest + std::string(3000, 'a')).problem.view(),
              "target longer than 253 bytes");
}

TEST(ProbeBudget, TheScrapeTimeoutLessAMargin)
{
    using std::chrono::milliseconds;
    // The header's seconds, less the smaller of a quarter and half a second: 10 gives 9.5 s, 14
    // gives 13.5 s, 2 gives 1.5 s either way, and 1.5 gives 1.125 s. No header counts as 10. An
    // empty value, a trailing dot, a sign, an exponent, a unit or 1234567 give no budget.
    const struct {
        std::optional<std::string_view> header;
        std::optional<milliseconds> budget;
    } cases[] = {
        {std::nullopt, milliseconds(9500)},
        {"10", milliseconds(9500)},
        {"1.5", milliseconds(1125)},
        {"2", milliseconds(1500)},
        {"14", milliseconds(13500)},
        {"0.4", milliseconds(300)},
        {".5", milliseconds(375)},
        {"1.2345", milliseconds(926)},
        {"", std::nullopt},
        {"1.", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"2s", std::nullopt},
        {"1234567", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_budget(c.header), c.budget) << c.header.value_or("(none)");
    }
}

TEST(ListenAddress, HostAndPort)
{
    // An empty host is allowed. An IPv6 host needs brackets, since "::1:9796" reads more than one
    // way. The port must be present and from 1 to 65535.
    const struct {
        const char* text;
        bool valid;
        std::string_view host;
        std::string_view port;
    } cases[] = {
        {":9796", true, "", "9796"},
        {"[::1]:9796", true, "::1", "9796"},
        {"127.0.0.1:80", true, "127.0.0.1", "80"},
        {"localhost:1", true, "localhost", "1"},
        {"::1:9796", false, "", ""},
        {"9796", false, "", ""},
        {":0", false, "", ""},
        {":65536", false, "", ""},
        {"[::1]:", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto address = read_listen_address(c.text);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        if (address) {
            EXPECT_EQ(address->host.view(), c.host) << c.text;
            EXPECT_EQ(address->port.view(), c.port) << c.text;
        }
    }
}

// An mtu of -1 is an answer without a size; tests that need an error set type and code on the list
// afterwards, as admin below does.
hop_report hop(const char* address, std::int32_t mtu)
{
    hop_report r;
    r.mtu = mtu;
    std::strncpy(r.address.data(), address, r.address.size() - 1);
    return r;
}

// A finished probe's finding as its process would hand it back. The size goes into both the
// finding and its state, and the hops are appended in order. The 1500 µs taken shows as
// probe_duration_seconds 0.001500.
probe_outcome found_path(finding how, std::int32_t size, std::vector<hop_report> hops)
{
    probe_outcome outcome;
    outcome.end = probe_end::found;
    outcome.found.how = how;
    outcome.found.size = size;
    outcome.found.state.size = size;
    std::strcpy(outcome.found.target.data(), "2001:db8:3::2");
    for (const hop_report& h : hops) {
        outcome.found.state.hops[static_cast<std::size_t>(outcome.found.state.hop_count++)] = h;
    }
    outcome.took = std::chrono::microseconds(1500);
    return outcome;
}

// The place of a black hole: after hop `hop`, or before the next one.
probe_outcome with_place(probe_outcome outcome, place_kind kind, std::int32_t hop)
{
    outcome.found.place.kind = kind;
    outcome.found.place.after = hop;
    // before is after + 1 for a place after or before a hop, and after + 2 between two hops;
    // between with hop 2 gives after 2, before 4.
    outcome.found.place.before = hop + (kind == place_kind::between ? 2 : 1);
    return outcome;
}

// Lines starting with '#' are HELP, TYPE and failure comments, so what remains is the series in
// the order written.
std::vector<std::string> samples(const metrics_text& text)
{
    std::vector<std::string> lines;
    std::string_view rest = text.view();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.starts_with("#")) {
            lines.emplace_back(line);
        }
        rest.remove_prefix(end + 1);
    }
    return lines;
}

// Each way a probe ends, as its series say it; every series has its HELP
// and TYPE.
TEST(ProbeMetrics, EachEndAsItsSeries)
{
    // Type 1 code 1 on the one size-less hop makes this an unreach-admin error, which is no
    // success.
    probe_outcome admin = found_path(finding::error, 1500, {hop("2001:db8:1::2", -1)});
    admin.found.state.hops[0].type = 1;
    admin.found.state.hops[0].code = 1;
    probe_outcome timed_out;
    timed_out.end = probe_end::timed_out;
    timed_out.took = std::chrono::microseconds(1250000);
    // Of these rows, only a reached path or a black hole is a success and shows its MTU. A
    // reporter heard twice appears once, with its later size in its later place, so the first 1480
    // from 2001:db8:1::2 drops out. The black hole's hop shows the place's after value for after
    // and before places, and nothing between. A timed-out probe still gives its duration: 1250000
    // µs as 1.250000.
    const struct {
        const char* name;
        probe_outcome probe;
        std::vector<std::string> series;
    } cases[] = {
        {"reached",
         found_path(finding::reached, 1400,
                    {hop("2001:db8:1::2", 1480), hop("2001:db8:2::2", 1400),
                     hop("2001:db8:1::2", 1450), hop("2001:db8:3::2", -1)}),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_path_mtu_bytes 1400",
          "probe_path_mtu_black_hole 0",
          "probe_path_mtu_too_big_bytes{reporter=\"2001:db8:2::2\"} 1400",
          "probe_path_mtu_too_big_bytes{reporter=\"2001:db8:1::2\"} 1450"}},
        {"a black hole",
         found_path(finding::black_hole, 1400, {}),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_path_mtu_bytes 1400",
          "probe_path_mtu_black_hole 1"}},
        {"a black hole after hop 2",
         with_place(found_path(finding::black_hole, 1400, {}), place_kind::after, 2),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_path_mtu_bytes 1400",
          "probe_path_mtu_black_hole 1", "probe_path_mtu_black_hole_hop 2"}},
        {"a black hole before hop 1",
         with_place(found_path(finding::black_hole, 1400, {}), place_kind::before, 0),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_path_mtu_bytes 1400",
          "probe_path_mtu_black_hole 1", "probe_path_mtu_black_hole_hop 0"}},
        {"a black hole between two hops",
         with_place(found_path(finding::black_hole, 1400, {}), place_kind::between, 2),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_path_mtu_bytes 1400",
          "probe_path_mtu_black_hole 1"}},
        {"no answer",
         found_path(finding::no_answer, 1500, {}),
         {"probe_success 0", "probe_duration_seconds 0.001500", "probe_path_mtu_black_hole 0"}},
        {"unreach-admin",
         admin,
         {"probe_success 0", "probe_duration_seconds 0.001500", "probe_path_mtu_black_hole 0"}},
        {"out of time",
         timed_out,
         {"probe_success 0", "probe_duration_seconds 1.250000", "probe_path_mtu_black_hole 0"}},
    };
    for (const auto& c : cases) {
        const metrics_text text = probe_metrics(c.probe);
        EXPECT_EQ(samples(text), c.series) << c.name;
        for (const std::string& series : c.series) {
            // A series' name ends at its first blank or brace, so a labelled series is checked
            // against the TYPE line of its bare name.
            const std::string name = series.substr(0, series.find_first_of(" {"));
            EXPECT_NE(text.view().find("# TYPE " + name + " gauge\n"), std::string_view::npos)
                << c.name << ": " << name;
        }
    }
    // What failed, as a comment that stays one line.
    probe_outcome failed;
    failed.why.append("Unknown host h");
    EXPECT_TRUE(probe_metrics(failed).view().starts_with("# failed: Unknown host h\n"));
}

// The server test's series: whether it acted on the Packet Too Big, how
// soon, and its largest packet; success where it acted or needed none.
TEST(ProbeMetrics, TheServerTest)
{
    // Rows differ only in status. The largest packet is 1280 for nothing_to_test and 1500
    // otherwise, and only honoured shrinks. The shrink comes 250 µs after the Packet Too Big,
    // shown as 0.000250.
    auto server = [](server_status status) {
        probe_outcome outcome;
        outcome.end = probe_end::found;
        outcome.server_test = true;
        outcome.server.status = status;
        std::strcpy(outcome.server.host.data(), "2001:db8:3::2");
        outcome.server.port = 443;
        outcome.server.watch.largest = status == server_status::nothing_to_test ? 1280 : 1500;
        outcome.server.watch.shrunk = status == server_status::honoured;
        outcome.server.watch.shrunk_at = std::chrono::microseconds(1250);
        outcome.server.watch.too_big_at = std::chrono::microseconds(1000);
        outcome.took = std::chrono::microseconds(1500);
        return outcome;
    };
    // The honoured series appears for honoured and ignored, the delay only when honoured; a
    // refused server fails and shows only its packet size.
    const struct {
        const char* name;
        probe_outcome probe;
        std::vector<std::string> series;
    } cases[] = {
        {"honoured",
         server(server_status::honoured),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_server_ptb_honoured 1",
          "probe_server_ptb_delay_seconds 0.000250", "probe_server_packet_bytes 1500"}},
        {"ignored",
         server(server_status::ignored),
         {"probe_success 0", "probe_duration_seconds 0.001500", "probe_server_ptb_honoured 0",
          "probe_server_packet_bytes 1500"}},
        {"nothing to test",
         server(server_status::nothing_to_test),
         {"probe_success 1", "probe_duration_seconds 0.001500", "probe_server_packet_bytes 1280"}},
        {"refused",
         server(server_status::refused),
         {"probe_success 0", "probe_duration_seconds 0.001500", "probe_server_packet_bytes 1500"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(samples(probe_metrics(c.probe)), c.series) << c.name;
        // Each server status maps to one counter outcome, and refused counts under failed.
        EXPECT_EQ(outcome_name(outcome_of(c.probe)),
                  std::string_view(c.name) == "honoured"  ? std::string_view("ptb_honoured")
                  : std::string_view(c.name) == "ignored" ? std::string_view("ptb_ignored")
                  : std::string_view(c.name) == "nothing to test"
                      ? std::string_view("nothing_to_test")
                      : std::string_view("failed"))
            << c.name;
    }
}

TEST(ExporterMetrics, BuildInfoProbesByOutcomeInFlight)
{
    // The counts are indexed by the outcome enum. 5000000000 checks that a total above 32 bits is
    // written whole. The expected lines give every outcome in a fixed order, zeros included,
    // between the build info and in-flight.
    exporter_counts counts;
    counts.probes[static_cast<std::size_t>(outcome::black_hole)] = 3;
    counts.probes[static_cast<std::size_t>(outcome::timed_out)] = 5000000000ULL;
    counts.in_flight = 2;
    const metrics_text text = exporter_metrics(counts);
    for (const char* type : {"# TYPE pmtu6_exporter_build_info gauge\n",
                             "# TYPE pmtu6_exporter_probes_total counter\n",
                             "# TYPE pmtu6_exporter_probes_in_flight gauge\n"}) {
        EXPECT_NE(text.view().find(type), std::string_view::npos) << type;
    }
    const auto lines = samples(text);
    const std::vector<std::string> expected = {
        "pmtu6_exporter_build_info{version=\"0.1\"} 1",
        "pmtu6_exporter_probes_total{outcome=\"reached\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"black_hole\"} 3",
        "pmtu6_exporter_probes_total{outcome=\"error\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"no_answer\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"stopped_answering\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"ptb_honoured\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"nothing_to_test\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"ptb_late\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"ptb_ignored\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"failed\"} 0",
        "pmtu6_exporter_probes_total{outcome=\"timed_out\"} 5000000000",
        "pmtu6_exporter_probes_in_flight 2"};
    EXPECT_EQ(lines, expected);
}

// A status with a signal number alone in its low bits, as SIGSEGV and SIGKILL below, reads as a
// process killed by that signal.
int exited(int code)
{
    return code << 8;  // as waitpid reports a process that exited with it
}

// What a probe's process hands back: a finding only whole and from a clean
// exit; its first line, or how it died, otherwise.
TEST(OutcomeFrom, OnlyAWholeFindingFromACleanExit)
{
    // The finding crosses as raw bytes, so the reader bounds its fields. The hop count is clamped
    // to max_hops, and the target's last byte is forced to zero, leaving strlen at size - 1.
    path_finding found;
    found.how = finding::reached;
    found.size = 1400;
    found.state.hop_count = 1000;  // as another process may say anything
    found.target.fill('x');
    std::vector<std::uint8_t> bytes(sizeof found);
    std::memcpy(bytes.data(), &found, sizeof found);
    const probe_outcome whole = outcome_from(bytes, exited(0), false);
    EXPECT_EQ(whole.end, probe_end::found);
    EXPECT_EQ(whole.found.size, 1400);
    EXPECT_EQ(whole.found.state.hop_count, static_cast<std::int32_t>(max_hops));
    EXPECT_EQ(std::strlen(whole.found.target.data()), whole.found.target.size() - 1);
    const std::string said = "Unknown host h\nmore";
    const std::vector<std::uint8_t> words(said.begin(), said.end());
    // A finding one byte short, or one from a failed exit, is no finding. The process's words give
    // only their first line, with a control byte shown as '?'. A signal, or silence, gets its own
    // reason. When the scrape's time ran out, the probe is timed out whatever was received.
    const struct {
        const char* name;
        std::vector<std::uint8_t> received;
        int status;
        bool timed_out;
        probe_end end;
        std::string_view why;
    } cases[] = {
        {"cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), exited(0), false,
         probe_end::failed, ""},
        {"a failed exit", bytes, exited(1), false, probe_end::failed, ""},
        {"a setup step's words", words, exited(1), false, probe_end::failed, "Unknown host h"},
        {"killed", {}, SIGSEGV, false, probe_end::failed, "the probe's process died of signal 11"},
        {"silent",
         {},
         exited(1),
         false,
         probe_end::failed,
         "the probe's process ended without a word"},
        {"out of time", bytes, SIGKILL, true, probe_end::timed_out,
         "no answer within the scrape's time"},
        {"control bytes", {'a', 0x1b, '[', 'b'}, exited(1), false, probe_end::failed, "a?[b"},
    };
    for (const auto& c : cases) {
        const probe_outcome outcome = outcome_from(c.received, c.status, c.timed_out);
        EXPECT_EQ(outcome.end, c.end) << c.name;
        if (!c.why.empty()) {
            EXPECT_EQ(outcome.why.view(), c.why) << c.name;
        }
    }
}

TEST(ExporterCommandLine, FlagsAsExportersHaveThem)
{
    // With no words, the exporter serves port 9796 with an empty host and 64 probes at once. A
    // flag takes its value after '=' or as the next word. The problem names a bad value, a flag
    // without a value, an unknown flag or a stray word.
    const struct {
        std::vector<std::string> words;
        exporter_asked what;
        std::string_view problem;
        std::string_view host;
        std::string_view port;
        unsigned most;
    } cases[] = {
        {{}, exporter_asked::serve, "", "", "9796", 64},
        {{"--web.listen-address=[::1]:9999", "--probe.max-concurrent", "8"},
         exporter_asked::serve,
         "",
         "::1",
         "9999",
         8},
        {{"--web.listen-address", "::1"},
         exporter_asked::nothing_valid,
         "not [HOST]:PORT: ::1",
         "",
         "",
         0},
        {{"--probe.max-concurrent=0"},
         exporter_asked::nothing_valid,
         "--probe.max-concurrent is 1 to 4096, not 0",
         "",
         "",
         0},
        {{"--probe.max-concurrent"},
         exporter_asked::nothing_valid,
         "a flag needs a value: --probe.max-concurrent",
         "",
         "",
         0},
        {{"--web.telemetry-path=/m"},
         exporter_asked::nothing_valid,
         "unknown flag: --web.telemetry-path=/m",
         "",
         "",
         0},
        {{"serve"}, exporter_asked::nothing_valid, "unexpected argument: serve", "", "", 0},
        {{"--version"}, exporter_asked::version, "", "", "", 0},
        {{"--help"}, exporter_asked::help, "", "", "", 0},
    };
    for (const auto& c : cases) {
        // The words are laid out as main receives them, the program's name first. The casts only
        // fit the char* array, and the strings in c.words outlive the call.
        std::vector<char*> argv{const_cast<char*>("pmtu6_exporter")};
        for (const auto& w : c.words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        const auto line = read_exporter_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.what, c.what) << c.words.size();
        EXPECT_EQ(line.problem.view(), c.problem);
        // Options are compared only when the line asks to serve; for the other answers they carry
        // nothing to check.
        if (c.what == exporter_asked::serve) {
            EXPECT_EQ(line.options.address.host.view(), c.host);
            EXPECT_EQ(line.options.address.port.view(), c.port);
            EXPECT_EQ(line.options.max_concurrent, c.most);
        }
    }
}

}  // namespace
