/*
 * Folds each captured server segment into a server_watch and tells the caller what to send back,
 * then reads that watch for a status, a plugin state and the words of the finding. The caller
 * passes every segment to take_segment, calls take_too_big each time it answers hold_back or again
 * with a Packet Too Big, and asks judge before each wait. The watch is the only state these share,
 * so judge sees exactly what take_segment and take_too_big have recorded.
 */
#include "server/verdict.h"

#include <algorithm>

watch_step take_segment(server_watch& watch, const segment& got, since_start at)
{
    if ((got.flags & tcp_rst) != 0) {
        (watch.connected ? watch.reset : watch.refused) = true;
        return watch_step::none;
    }
    if ((got.flags & (tcp_syn_flag | tcp_ack_flag)) == (tcp_syn_flag | tcp_ack_flag)) {
        watch.connected = true;
        // The SYN takes one sequence number, so a SYN-ACK with seq 1000 puts the first data byte
        // at 1001.
        watch.first = got.seq + 1;
        watch.mss = got.mss;
        return watch_step::none;
    }
    // Segments before the SYN-ACK carry nothing the watch can place.
    if (!watch.connected) {
        return watch_step::none;
    }
    watch.fin = watch.fin || (got.flags & tcp_fin) != 0;
    if (got.data <= 0) {
        return watch_step::none;
    }
    watch.last_data_at = at;
    // Sequence numbers from the server's first data byte, which wrap.
    const std::uint32_t from = got.seq - watch.first;
    // Unsigned subtraction survives the wrap: first 0xFFFFFF00 and seq 0x10 give from 0x110, 272
    // bytes in.
    const std::uint32_t to = from + static_cast<std::uint32_t>(got.data);
    // What came through the narrow link, in order, is acknowledged.
    const bool fits = got.size <= narrow_mtu;
    // The segment must start at or before the acknowledged edge and reach past it. With 2440
    // acknowledged, one covering 1220 to 3660 moves the edge to 3660, while one starting at 3660
    // leaves a gap and is not acknowledged. A packet above 1280 bytes is never acknowledged, so
    // the server has to resend its bytes.
    const bool in_order = from <= watch.acknowledged && to > watch.acknowledged;
    if (fits && in_order) {
        watch.acknowledged = to;
    }
    const watch_step passed = fits && in_order ? watch_step::acknowledge : watch_step::none;
    if (!watch.too_big_sent) {
        watch.resent = watch.resent || from < watch.seen;
        watch.seen = std::max(watch.seen, to);
        watch.largest = std::max(watch.largest, got.size);
        // Only the first oversized packet is held. Its range uses first_data, not data, because
        // the Packet Too Big quotes only its first segment.
        if (!fits && !watch.held) {
            watch.held = true;
            watch.held_from = from;
            watch.held_data = got.first_data;
            return watch_step::hold_back;
        }
        return passed;
    }
    // After the Packet Too Big, resends and the largest size are no longer tracked; only overlap
    // with the held bytes matters.
    watch.seen = std::max(watch.seen, to);
    // Only a resend of the bytes held back says what the server made of it.
    const std::uint32_t held_to = watch.held_from + static_cast<std::uint32_t>(watch.held_data);
    // The outcome is settled by the first fitting resend; segments outside [held_from, held_to)
    // say nothing about it.
    if (watch.shrunk || from >= held_to || to <= watch.held_from) {
        return passed;
    }
    if (fits) {
        watch.shrunk = true;
        watch.shrunk_at = at;
        watch.shrunk_size = got.size;
        return passed;
    }
    ++watch.full_resends;
    watch.full_size = std::max(watch.full_size, got.size);
    // Only the first full-size resend asks for a second Packet Too Big, so at most two are sent.
    return watch.full_resends == 1 ? watch_step::again : watch_step::none;
}

void take_too_big(server_watch& watch, since_start at)
{
    // Only the first Packet Too Big sets the time, so the delay reported later runs from it even
    // after an again.
    if (!watch.too_big_sent) {
        watch.too_big_sent = true;
        watch.too_big_at = at;
    }
}

server_status judge(const server_watch& watch, since_start now, bool out_of_time)
{
    if (!watch.connected) {
        return watch.refused ? server_status::refused
               : out_of_time ? server_status::no_connection
                             : server_status::watching;
    }
    // Once the Packet Too Big is out, only shrinking ends the watch. Any full-size resend before
    // it makes it late.
    if (watch.too_big_sent) {
        if (watch.shrunk) {
            return watch.full_resends == 0 ? server_status::honoured : server_status::late;
        }
        return out_of_time ? server_status::ignored : server_status::watching;
    }
    // A reset decides the status only before any Packet Too Big.
    if (watch.reset) {
        return server_status::reset;
    }
    // What the server sends is all out once it ends its half, resends, or
    // falls quiet with all of it acknowledged; past an initial window in
    // packets that fit, no larger one comes.
    const bool quiet = watch.seen > 0 && watch.acknowledged == watch.seen &&
                       now - watch.last_data_at >= quiet_time;
    // Watching goes on until the server ends its half, resends, falls quiet or times out, or until
    // 12200 bytes are seen.
    if (!watch.fin && !watch.resent && !quiet && !out_of_time && watch.seen < initial_window) {
        return server_status::watching;
    }
    // An MSS of 1220 or less means no segment could exceed 1280 bytes.
    if (watch.mss > 0 && watch.mss <= narrow_data) {
        return server_status::nothing_to_test;
    }
    // More than 1220 bytes seen here means all of them fit; no more than that is too little to
    // tell.
    return watch.seen > static_cast<std::uint32_t>(narrow_data) ? server_status::nothing_to_test
                                                                : server_status::too_little;
}

int server_state(server_status status)
{
    // Statuses that say nothing of how the server takes a Packet Too Big, watching included, fall
    // through to 3, UNKNOWN.
    switch (status) {
    case server_status::honoured:
    case server_status::nothing_to_test:
        return 0;
    case server_status::late:
        return 1;
    case server_status::ignored:
        return 2;
    case server_status::watching:
    case server_status::refused:
    case server_status::no_connection:
    case server_status::too_little:
    case server_status::reset:
        break;
    }
    return 3;
}

namespace {

void resends(server_text& text, const server_watch& watch)
{
    text.append(watch.full_resends);
    // For example, "2 resends of 1500 bytes", or "1 resend of 1500 bytes".
    text.append(watch.full_resends == 1 ? " resend of " : " resends of ");
    text.append(watch.full_size);
    text.append(" bytes");
}

}  // namespace

server_text server_words(const server_finding& found, std::string_view path_option)
{
    const server_watch& watch = found.watch;
    server_text text;
    server_text server;
    // The host and port are built once and placed at the start or after a prefix, as each status
    // needs.
    server.append(found.host.data());
    server.append(" port ");
    server.append(static_cast<std::int32_t>(found.port));
    switch (found.status) {
    case server_status::honoured:
        text.append(server.view());
        text.append(" acts on a Packet Too Big: it resent in packets of ");
        text.append(watch.shrunk_size);
        text.append(" bytes after ");
        // The delay runs from the first Packet Too Big to the first fitting resend of the held
        // bytes, in since_start's microseconds.
        append_seconds(text, (watch.shrunk_at - watch.too_big_at).count());
        text.append(" s");
        break;
    case server_status::nothing_to_test:
        text.append("nothing to test: ");
        text.append(server.view());
        text.append(" sends no packet above 1280 bytes; ");
        if (watch.mss > 0 && watch.mss <= narrow_data) {
            // A router's clamp and a server's own memory of a Packet Too Big
            // look the same from here: it says so in its SYN-ACK.
            text.append("its MSS is ");
            text.append(watch.mss);
            text.append(", clamped on the way or from an earlier Packet Too Big it still "
                        "remembers for this address");
        } else {
            text.append("it still remembers an earlier Packet Too Big for this address");
        }
        break;
    case server_status::late:
        text.append(server.view());
        text.append(" shrank only on its own: ");
        resends(text, watch);
        text.append(", then packets of ");
        text.append(watch.shrunk_size);
        text.append(" bytes after ");
        append_seconds(text, (watch.shrunk_at - watch.too_big_at).count());
        text.append(" s");
        break;
    case server_status::ignored:
        text.append(server.view());
        text.append(" ignored a Packet Too Big: ");
        resends(text, watch);
        text.append(" in ");
        text.append(found.seconds);
        text.append(" s");
        break;
    case server_status::refused:
        text.append(server.view());
        text.append(" refused the connection");
        break;
    case server_status::no_connection:
    // A watch still going when the time ran out is reported as no connection.
    case server_status::watching:
        text.append("no connection to ");
        text.append(server.view());
        text.append(" within ");
        text.append(found.seconds);
        text.append(" s");
        break;
    case server_status::too_little:
        text.append(server.view());
        text.append(" sent too little to test: ");
        text.append(static_cast<std::int32_t>(watch.seen));
        text.append(" bytes in packets of 1280 or less, though its MSS is ");
        text.append(watch.mss);
        text.append("; try ");
        text.append(path_option);
        text.append(" with a larger file");
        break;
    case server_status::reset:
        text.append(server.view());
        text.append(" reset the connection");
        break;
    }
    return text;
}
