// The other direction: does a server act on a Packet Too Big? The test
// opens an ordinary TCP connection to the server and asks for enough to
// fill full-size packets, sending the request on a raw TCP socket with the
// connection's own numbers: this host's TCP then takes every answer for the
// acknowledgement of data it never sent, and acknowledges nothing, so the
// server resends as it would behind a narrow link. A packet socket sees
// each of the server's segments as it arrives; the first above 1280 bytes
// is quoted in a Packet Too Big for 1280, sent to the server as a router on
// the way would, and the test watches what the server resends. Linux only:
// the BSDs have no packet socket.
#pragma once

#include "path/discovery.h"
#include "server/request.h"
#include "server/verdict.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#ifdef __linux__
inline constexpr bool server_test_built = true;
#else
inline constexpr bool server_test_built = false;
#endif

// The packet socket that sees what arrives, opened with the privilege and
// letting nothing through until the test's filter is in place; -1 where
// the system has none, and the error of its failure.
raw_socket open_capture_socket();

struct server_order {
    const char* host = nullptr;
    std::uint16_t port = https_port;
    // The path an HTTP server is asked for.
    std::string_view path = "/";
};

// The test within `deadline`, on the raw sockets opened before and the
// capture socket; what it does not use is closed. A setup step that fails
// ends the process, as failure.h tells it; the process ends confined.
server_finding test_server(raw_sockets raw, raw_socket capture, const server_order& order,
                           std::chrono::steady_clock::time_point deadline, std::int32_t seconds);
