// The judgement of the server test, from what the server sent: does a
// Packet Too Big for 1280 bytes, quoting the first of its packets that is
// larger, make it resend those bytes in packets that fit? Pure functions
// over the segments seen and the times they came; and the words of what
// was found, which the plugin and the exporter say.
#pragma once

#include "process/words.h"
#include "server/segments.h"

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

// The narrow link the test makes as: packets above it are held back.
inline constexpr std::int32_t narrow_mtu = 1280;
// Its data in a segment with no TCP options.
inline constexpr std::int32_t narrow_data = narrow_mtu - 60;
// Past an initial window of data in packets that fit, a server sends no
// larger ones.
inline constexpr std::uint32_t initial_window = 10 * narrow_data;
// A server that sends nothing for this long, all it sent acknowledged, has
// nothing more to send now.
inline constexpr std::chrono::milliseconds quiet_time{500};

enum class server_status {
    watching,
    honoured,         // resent smaller before any full-size resend
    nothing_to_test,  // sent nothing above 1280 bytes
    late,             // resent at full size first, shrank later on its own
    ignored,          // resent at full size until the time ran out
    refused,
    no_connection,
    too_little,
    reset,
};

using since_start = std::chrono::microseconds;

// What the server sent, as the test watches it.
struct server_watch {
    bool connected = false;
    bool refused = false;
    bool reset = false;
    std::uint32_t first = 0;  // the server's first data byte's sequence number
    std::int32_t mss = 0;     // its SYN-ACK's
    // Data bytes seen, the end of the furthest; those acknowledged, as a
    // client behind a narrow link would, every one that came in packets
    // that fit it in order; whether it resent any, or ended its half.
    std::uint32_t seen = 0;
    std::uint32_t acknowledged = 0;
    since_start last_data_at{};
    bool resent = false;
    bool fin = false;
    // The largest packet before the Packet Too Big.
    std::int32_t largest = 0;
    // The first packet above 1280 bytes: the bytes it carried.
    bool held = false;
    std::uint32_t held_from = 0;
    std::int32_t held_data = 0;
    // The Packet Too Big, and the resends of the held-back bytes after it.
    bool too_big_sent = false;
    since_start too_big_at{};
    std::int32_t full_resends = 0;
    std::int32_t full_size = 0;
    bool shrunk = false;
    since_start shrunk_at{};
    std::int32_t shrunk_size = 0;
};

// What a segment does to the watch.
enum class watch_step {
    none,
    acknowledge,  // data that came in a packet that fits, in order
    hold_back,    // the first packet above 1280 bytes: quote it in a Packet Too Big
    again,        // the first full-size resend after it: quote that once more
};
watch_step take_segment(server_watch& watch, const segment& got, since_start at);
void take_too_big(server_watch& watch, since_start at);

// The status once it can be told, `now`; watching until then.
// `out_of_time`: the test's time limit has run out.
server_status judge(const server_watch& watch, since_start now, bool out_of_time);

// What the test found, for the words and the metrics.
struct server_finding {
    server_status status = server_status::watching;
    std::array<char, 256> host{};
    std::uint16_t port = 0;
    server_watch watch;
    // The test's time limit.
    std::int32_t seconds = 0;
};

// The plugin's state for each status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
int server_state(server_status status);

// The words of a finding, without a status; `path_option` is how the front
// end asks for another path ("-u", "path=").
using server_text = bounded_text<512>;
server_text server_words(const server_finding& found, std::string_view path_option);
