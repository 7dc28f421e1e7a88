/*
 * Renders a probe's outcome and the exporter's counters as Prometheus text. probe_metrics writes
 * either the server test's series or the path's. Each set starts with a comment line saying what
 * was found or why the probe failed, then the HELP and TYPE lines, then the values, all appended
 * into a fixed-size metrics_text. outcome_of sorts a probe into one outcome and outcome_name gives
 * its label text; exporter_metrics uses both to label its per-outcome counts. PMTU6_VERSION falls
 * back to "unknown" where the build does not define it.
 */
#include "exporter/metrics.h"

#include "path/finding.h"

#include <string_view>

#ifndef PMTU6_VERSION
#define PMTU6_VERSION "unknown"
#endif

namespace {

// Every series name needs its HELP and TYPE lines once, before its first sample.
void family(metrics_text& text, std::string_view name, std::string_view type, std::string_view help)
{
    text.append("# HELP ");
    text.append(name);
    text.append(" ");
    text.append(help);
    text.append("\n# TYPE ");
    text.append(name);
    text.append(" ");
    text.append(type);
    text.append("\n");
}

// A gauge of one series, with no labels.
void gauge(metrics_text& text, std::string_view name, std::string_view help, std::int32_t value)
{
    family(text, name, "gauge", help);
    text.append(name);
    text.append(" ");
    text.append(value);
    text.append("\n");
}

// A label's value, its backslashes, quotes and line ends escaped; what
// anyone on the path may send stays one label.
void label_value(metrics_text& text, std::string_view value)
{
    // A reporter's text such as a"b becomes a\"b, so the label's closing quote cannot come early.
    for (const char c : value) {
        if (c == '\\') {
            text.append("\\\\");
        } else if (c == '"') {
            text.append("\\\"");
        } else if (c == '\n') {
            text.append("\\n");
        } else {
            text.append(std::string_view(&c, 1));
        }
    }
}

// Only a reached or a black_hole finding carries a size; with error, no_answer and the rest,
// probe_success is 0 and no MTU series is written.
bool sized(const probe_outcome& probe)
{
    return probe.end == probe_end::found &&
           (probe.found.how == finding::reached || probe.found.how == finding::black_hole);
}

}  // namespace

outcome outcome_of(const probe_outcome& probe)
{
    // A probe that produced no finding is timed_out where its time ran out, and failed in every
    // other case.
    if (probe.end != probe_end::found) {
        return probe.end == probe_end::timed_out ? outcome::timed_out : outcome::failed;
    }
    // A server test is judged only by its status, never by the path fields; any status not listed
    // counts as failed.
    if (probe.server_test) {
        switch (probe.server.status) {
        case server_status::honoured:
            return outcome::ptb_honoured;
        case server_status::nothing_to_test:
            return outcome::nothing_to_test;
        case server_status::late:
            return outcome::ptb_late;
        case server_status::ignored:
            return outcome::ptb_ignored;
        default:
            return outcome::failed;
        }
    }
    switch (probe.found.how) {
    case finding::reached:
        return outcome::reached;
    case finding::black_hole:
        return outcome::black_hole;
    case finding::error:
        return outcome::error;
    case finding::stopped_answering:
        return outcome::stopped_answering;
    case finding::timed_out:
        return outcome::timed_out;
    // These two fall through to the final return, which also catches any value not listed above.
    case finding::no_answer:
    case finding::full_list:
        break;
    }
    return outcome::no_answer;
}

const char* outcome_name(outcome which)
{
    // The names follow the enum's order one for one, so a new outcome needs its name at the same
    // place in this list.
    constexpr std::array<const char*, static_cast<std::size_t>(outcome::count)> names = {
        "reached",           "black_hole",   "error",           "no_answer",
        "stopped_answering", "ptb_honoured", "nothing_to_test", "ptb_late",
        "ptb_ignored",       "failed",       "timed_out"};
    return names[static_cast<std::size_t>(which)];
}

namespace {

// The server test's series: probe_success (1 where the server acted on the
// Packet Too Big or needed none), whether it acted on it and how soon where
// one was sent, and its largest packet before.
metrics_text server_metrics(const probe_outcome& probe)
{
    metrics_text text;
    const server_finding& found = probe.server;
    const server_watch& watch = found.watch;
    // Only a finding has a status and a watch worth reading. Otherwise the comment line gives the
    // outcome and its reason, for example "timed_out: no answer within the scrape's time".
    const bool ended = probe.end == probe_end::found;
    text.append("# ");
    if (ended) {
        text.append(server_words(found, "path=").view());
    } else {
        text.append(outcome_name(outcome_of(probe)));
        text.append(probe.why.view().empty() ? "" : ": ");
        text.append(probe.why.view());
    }
    text.append("\n");
    const bool fine = ended && (found.status == server_status::honoured ||
                                found.status == server_status::nothing_to_test);
    gauge(text, "probe_success", "Whether the server acted on a Packet Too Big, or needed none.",
          fine ? 1 : 0);
    family(text, "probe_duration_seconds", "gauge", "How long the test took.");
    text.append("probe_duration_seconds ");
    append_seconds(text, probe.took.count());
    text.append("\n");
    // nothing_to_test and the failed cases get no honoured series at all, rather than a 0.
    const bool tested =
        ended && (found.status == server_status::honoured || found.status == server_status::late ||
                  found.status == server_status::ignored);
    if (tested) {
        gauge(text, "probe_server_ptb_honoured",
              "Whether the server resent smaller at once after a Packet Too Big.",
              found.status == server_status::honoured ? 1 : 0);
    }
    if (ended && watch.shrunk) {
        family(text, "probe_server_ptb_delay_seconds", "gauge",
               "From the Packet Too Big to the server's first packet that fits.");
        text.append("probe_server_ptb_delay_seconds ");
        // The delay runs from the Packet Too Big to the first packet that fits, and is written by
        // the same append_seconds as the duration.
        append_seconds(text, (watch.shrunk_at - watch.too_big_at).count());
        text.append("\n");
    }
    // A largest of 0 means no packet was seen before the Packet Too Big, so the series is left
    // out.
    if (ended && watch.largest > 0) {
        gauge(text, "probe_server_packet_bytes",
              "The largest packet the server sent before the Packet Too Big.", watch.largest);
    }
    return text;
}

}  // namespace

metrics_text probe_metrics(const probe_outcome& probe)
{
    if (probe.server_test) {
        return server_metrics(probe);
    }
    metrics_text text;
    const path_finding& found = probe.found;
    // What was found, as pmtu6's line says it; or what failed.
    text.append("# ");
    if (probe.end == probe_end::found) {
        text.append(finding_text(found, {"probe=", "&port="}).view());
        text.append("\n");
    } else {
        text.append(outcome_name(outcome_of(probe)));
        text.append(probe.why.view().empty() ? "" : ": ");
        text.append(probe.why.view());
        text.append("\n");
    }
    gauge(text, "probe_success",
          "Whether the target answered: reached, or a black hole in front of it sized.",
          sized(probe) ? 1 : 0);
    family(text, "probe_duration_seconds", "gauge",
           "How long the probe took, the name lookup included.");
    text.append("probe_duration_seconds ");
    append_seconds(text, probe.took.count());
    text.append("\n");
    if (sized(probe)) {
        gauge(text, "probe_path_mtu_bytes",
              "The path MTU: the largest IPv6 packet that reached the target.", found.size);
    }
    // Unlike the MTU, this gauge is written on every scrape, with 0 where the probe failed or
    // reached the target.
    const bool black_hole = probe.end == probe_end::found && found.how == finding::black_hole;
    gauge(text, "probe_path_mtu_black_hole",
          "Whether larger packets vanish without a Packet Too Big.", black_hole ? 1 : 0);
    if (const std::int32_t hop = last_hop_reached(found.place); black_hole && hop >= 0) {
        gauge(text, "probe_path_mtu_black_hole_hop",
              "The last hop that the packets which vanish reach (0: none).", hop);
    }
    // One series a reporter: its last report.
    bool named = false;
    // With no finding there are no hops to read; where there is one, hop_count was already clamped
    // to max_hops in outcome_from.
    const std::size_t count =
        probe.end == probe_end::found ? static_cast<std::size_t>(found.state.hop_count) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const hop_report& hop = found.state.hops[i];
        // Skips a reporter that reports again further on, so each label appears once with its last
        // MTU. For example, reporter A at hops 1 and 3 with 1480 and then 1400 gives one series,
        // valued 1400.
        bool later = false;
        for (std::size_t j = i + 1; j < count; ++j) {
            later = later ||
                    (found.state.hops[j].mtu > 0 &&
                     std::string_view(found.state.hops[j].address.data()) == hop.address.data());
        }
        // Hops with no MTU or an empty address reported nothing to show.
        if (hop.mtu <= 0 || hop.address[0] == '\0' || later) {
            continue;
        }
        // The family's header is written only once a first reporter qualifies, so a probe with no
        // reports has no header either.
        if (!named) {
            family(text, "probe_path_mtu_too_big_bytes", "gauge",
                   "The MTU each Packet Too Big reported, by its reporter.");
            named = true;
        }
        text.append("probe_path_mtu_too_big_bytes{reporter=\"");
        label_value(text, hop.address.data());
        text.append("\"} ");
        text.append(hop.mtu);
        text.append("\n");
    }
    return text;
}

metrics_text exporter_metrics(const exporter_counts& counts)
{
    metrics_text text;
    family(text, "pmtu6_exporter_build_info", "gauge", "The exporter's version, as a label.");
    text.append("pmtu6_exporter_build_info{version=\"" PMTU6_VERSION "\"} 1\n");
    family(text, "pmtu6_exporter_probes_total", "counter", "Probes ended, by how they ended.");
    // One series per outcome in enum order, zero counts included, so every label exists from the
    // first scrape on.
    for (std::size_t i = 0; i < counts.probes.size(); ++i) {
        text.append("pmtu6_exporter_probes_total{outcome=\"");
        text.append(outcome_name(static_cast<outcome>(i)));
        text.append("\"} ");
        text.append(counts.probes[i]);
        text.append("\n");
    }
    family(text, "pmtu6_exporter_probes_in_flight", "gauge", "Probes running now.");
    text.append("pmtu6_exporter_probes_in_flight ");
    text.append(counts.in_flight);
    text.append("\n");
    return text;
}
