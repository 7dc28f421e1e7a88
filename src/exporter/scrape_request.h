// What a scrape asks of the exporter, read from the words it arrives in:
// the query of GET /probe (target, probe method and port, as check_pmtu6's
// -H, -P and -p), the scrape timeout Prometheus sends, and the exporter's
// own listen address. Pure functions over text from the network.
#pragma once

#include "path/probe_method.h"
#include "path/result_line.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The longest host name DNS carries.
inline constexpr std::size_t longest_target = 253;
// The longest request line the exporter reads: a query is never longer.
inline constexpr std::size_t longest_uri = 2048;

using reason_text = bounded_text<160>;

// One probe, as a scrape orders it. `problem` is empty where the query is
// good; otherwise it says what is wrong, in one line.
struct probe_order {
    bounded_text<longest_target + 1> target;
    const probe_method* method = &udp_probes;
    std::uint16_t port = default_port;
    // probe=server: the server's reaction to a Packet Too Big, asking an
    // HTTP server for `path`.
    bool server = false;
    bounded_text<256> path;
    reason_text problem;
};

// From the query of a request's URI, the part after '?', still
// percent-encoded. Names other than target, probe, port and path are passed over;
// a name given twice, an escape that is not one, a byte below a blank, no
// target, an unknown method or a port out of range are refused.
probe_order read_probe_query(std::string_view query);

// The time a probe may take: the scrape timeout Prometheus sends
// (X-Prometheus-Scrape-Timeout-Seconds, a decimal such as "1.5"), less a
// margin for the answer's way back; the default timeout without one.
// Nothing for a header that is not a number of seconds.
inline constexpr std::chrono::milliseconds default_scrape_timeout{10000};
inline constexpr std::chrono::milliseconds scrape_margin{500};
std::optional<std::chrono::milliseconds> probe_budget(std::optional<std::string_view> header);

// --web.listen-address: "HOST:PORT", the host an address, a bracketed IPv6
// address, a name or empty (every address).
struct listen_address {
    bounded_text<longest_target + 1> host;
    bounded_text<8> port;
};
std::optional<listen_address> read_listen_address(std::string_view text);
