// check_pmtu6's front end: a monitoring plugin. Its command line, the
// status of what probing found, and the one status line with performance
// data that an engine (Nagios, Icinga 2, Naemon, Sensu, Checkmk) reads,
// with long output after it.
#pragma once

#include "path/black_hole.h"
#include "path/finding.h"
#include "path/probe_method.h"
#include "path/result_line.h"
#include "check/thresholds.h"
#include "server/verdict.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr unsigned default_timeout = 30;
// The server test's, which only running out of it can show a server that
// ignores a Packet Too Big.
inline constexpr unsigned default_server_timeout = 10;

struct check_options {
    const char* host = nullptr;
    std::optional<range> warning;
    std::optional<range> critical;
    // The ranges as given, for the performance data.
    std::string_view warning_text;
    std::string_view critical_text;
    unsigned timeout = default_timeout;
    const probe_method* method = &udp_probes;
    std::uint16_t port = default_port;
    // -S: test the server's reaction to a Packet Too Big, asking an HTTP
    // server for `path`.
    bool server = false;
    std::string_view path = "/";
};

enum class asked_for { check, help, version, nothing_valid };

using problem_text = bounded_text<256>;

struct command_line {
    asked_for what = asked_for::check;
    check_options options;
    // What is wrong with a command line that is not valid.
    problem_text problem;
};

command_line read_command_line(int argc, char** argv);

plugin_status status_of(const path_finding& found, const check_options& options);

// What the plugin says when its time runs out.
using timeout_text = bounded_text<64>;
timeout_text timed_out_line(unsigned seconds);

// The time the search has of -t: all but a margin to say what it found.
std::chrono::steady_clock::duration search_time(unsigned seconds);

// The server test's status line and its performance data.
status_text server_report(const server_finding& found, std::int64_t microseconds);

// The status line, its performance data and the long output, each line
// ending in a newline. `microseconds`: how long the check took.
status_text status_report(const path_finding& found, const check_options& options,
                          std::int64_t microseconds);

int run_check(int argc, char** argv);
