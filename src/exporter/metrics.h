// What the exporter says, in the Prometheus text exposition format: one
// probe's metrics for a scrape of /probe, and the exporter's own on
// /metrics. Pure functions over what a probe found.
#pragma once

#include "path/finding.h"
#include "server/verdict.h"
#include "path/result_line.h"
#include "exporter/scrape_request.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// How a probe ended: with what probing found, or without (its setup failed,
// as for a name that does not resolve; its time ran out; its process died).
enum class probe_end { found, failed, timed_out };
struct probe_outcome {
    probe_end end = probe_end::failed;
    path_finding found;
    // The server test's, where that was what ran.
    bool server_test = false;
    server_finding server;
    // What failed, in the words of the step that failed.
    reason_text why;
    std::chrono::microseconds took{};
};

// The outcomes /metrics counts probes by.
enum class outcome {
    reached,
    black_hole,
    error,
    no_answer,
    stopped_answering,
    ptb_honoured,
    nothing_to_test,
    ptb_late,
    ptb_ignored,
    failed,
    timed_out,
    count
};
outcome outcome_of(const probe_outcome& probe);
const char* outcome_name(outcome which);

// Every series of a scrape: probe_success (1 where the target answered:
// reached, or a black hole sized), probe_duration_seconds,
// probe_path_mtu_bytes (where a size was found), probe_path_mtu_black_hole,
// and probe_path_mtu_too_big_bytes for each reporter of a Packet Too Big
// (its last report). A comment line says what was found, or what failed.
using metrics_text = bounded_text<16384>;
metrics_text probe_metrics(const probe_outcome& probe);

struct exporter_counts {
    std::array<std::uint64_t, static_cast<std::size_t>(outcome::count)> probes{};
    std::uint64_t in_flight = 0;
};
// pmtu6_exporter_build_info, pmtu6_exporter_probes_total by outcome, and
// pmtu6_exporter_probes_in_flight.
metrics_text exporter_metrics(const exporter_counts& counts);
