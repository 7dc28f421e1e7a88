// One probe in a process of its own, for the exporter. The process is
// forked from the exporter's, which holds no effective privilege. It makes
// the permitted capability effective only to open its raw sockets and gives
// up every privilege before it resolves the name; it confines itself as
// pmtu6 does before it reads a packet, and hands what it found back through
// a pipe. A probe that crashes or hangs costs that probe and nothing else.
#pragma once

#include "exporter/metrics.h"
#include "exporter/scrape_request.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

struct running_probe {
    pid_t pid = -1;
    // The pipe's end the probe's outcome arrives on, not blocking.
    int result = -1;
    // A test of the server, not of the path.
    bool server = false;
    std::array<std::uint8_t, std::max(sizeof(path_finding), sizeof(server_finding)) + 256>
        received{};
    std::size_t length = 0;
};

// Starts a probe of `order`, which hands back what it found by `deadline`
// (and is killed if it does not): pid -1, errno set, where no process could
// be made.
running_probe start_probe(const probe_order& order, std::chrono::steady_clock::time_point deadline);

// The time a probe keeps to hand back what it found before its deadline.
inline constexpr std::chrono::milliseconds hand_back_time{100};

// Reads what the probe has handed back; true once its end is closed.
bool read_probe(running_probe& probe);

// Ends the probe: kills it first where `timed_out`, waits for its process
// and reads its outcome. Its pipe is closed.
probe_outcome end_probe(running_probe& probe, bool timed_out);

// What a probe's process handed back, and how it ended (a wait status): a
// finding, exactly, of the path or (`server`) of the server, from a process
// that exited with 0; otherwise the first line it wrote, what failed, or
// how it died.
probe_outcome outcome_from(std::span<const std::uint8_t> received, int status, bool timed_out,
                           bool server = false);
