/*
 * Reads and writes the IPv6 TCP segments of the server test. read_segment parses a captured packet
 * (a capture_header of bytes, then the IPv6 and TCP headers) against one flow. write_segment lays
 * out a bare TCP header and data, write_too_big turns a captured segment into an ICMPv6 Packet Too
 * Big that quotes it, and capture_program builds a classic-BPF filter for the flow's packets.
 * Ports are compared and copied as their raw two bytes, so a tcp_flow's ports must be in network
 * byte order for any of this to match.
 */
#include "server/segments.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t ipv6_bytes = 40;
constexpr std::size_t tcp_bytes = 20;
constexpr std::uint8_t next_header_tcp = 6;
constexpr std::size_t longest_quote = longest_too_big - 8;

// Reads a big-endian field up to four bytes wide. For example, 05 dc with width 2 gives 1500.
std::uint32_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8U | bytes[at + i];
    }
    return value;
}

void write_be(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value, std::size_t width)
{
    for (std::size_t i = width; i > 0; --i) {
        bytes[at + i - 1] = static_cast<std::uint8_t>(value & 0xffU);
        value >>= 8U;
    }
}

// A SYN's MSS option, among the options between the fixed header and
// `end`.
std::int32_t mss_option(std::span<const std::uint8_t> tcp, std::size_t end)
{
    // Kind 0 ends the options and kind 1 is a one-byte pad. Any other kind carries a length byte.
    // A length below 2, or one running past the header or the capture, stops the walk. A missing
    // MSS gives 0.
    for (std::size_t at = tcp_bytes; at < end && at < tcp.size();) {
        const std::uint8_t kind = tcp[at];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            ++at;
            continue;
        }
        const std::size_t length = at + 1 < tcp.size() ? tcp[at + 1] : 0;
        if (length < 2 || at + length > std::min(end, tcp.size())) {
            break;
        }
        if (kind == 2 && length == 4) {
            return static_cast<std::int32_t>(read_be(tcp, at + 2, 2));
        }
        at += length;
    }
    return 0;
}

// The segment size a captured packet's virtio header gives, 0 where it is
// not one of several segments.
std::int32_t segment_data(std::span<const std::uint8_t> captured)
{
    // Called only after read_segment has checked the capture's length. A nonzero GSO type means
    // the capture holds several segments that share one header.
    const std::uint8_t gso_type = captured[1];
    std::uint16_t size = 0;
    std::memcpy(&size, &captured[4], sizeof size);  // the host's byte order
    return gso_type != 0 ? size : 0;
}

}  // namespace

std::optional<segment> read_segment(std::span<const std::uint8_t> captured, const tcp_flow& flow)
{
    if (captured.size() < capture_header + ipv6_bytes + tcp_bytes) {
        return std::nullopt;
    }
    const auto ip = captured.subspan(capture_header);
    const auto tcp = ip.subspan(ipv6_bytes);
    // The data offset, in 4-byte words, sits in the high nibble: 0x50 gives 20 and 0x80 gives 32.
    const auto header = static_cast<std::size_t>(tcp[12] >> 4U) * 4;
    // The data count comes from the IPv6 payload length, not the capture length, so it holds even
    // for a capture cut short.
    const auto payload = static_cast<std::int32_t>(read_be(ip, 4, 2));
    // Only packets from the server to the client of this flow pass. A header claiming more than
    // the payload is rejected.
    if ((ip[0] >> 4U) != 6 || ip[6] != next_header_tcp ||
        std::memcmp(&ip[8], flow.server.data(), 16) != 0 ||
        std::memcmp(&ip[24], flow.client.data(), 16) != 0 ||
        std::memcmp(&tcp[0], &flow.server_port, 2) != 0 ||
        std::memcmp(&tcp[2], &flow.client_port, 2) != 0 || header < tcp_bytes ||
        static_cast<std::int32_t>(header) > payload) {
        return std::nullopt;
    }
    segment got;
    got.seq = read_be(tcp, 4, 4);
    got.ack = read_be(tcp, 8, 4);
    got.flags = tcp[13];
    got.data = payload - static_cast<std::int32_t>(header);
    const std::int32_t each = segment_data(captured);
    // For a GSO packet of 2800 data bytes with a segment size of 1400, first_data is 1400, and
    // with a 20-byte header size is 40 + 20 + 1400 = 1460.
    got.first_data = each > 0 ? std::min(each, got.data) : got.data;
    got.size = static_cast<std::int32_t>(ipv6_bytes + header) + got.first_data;
    // The MSS is looked for only on a SYN, and only within the header's options.
    got.mss = (got.flags & tcp_syn_flag) != 0 ? mss_option(tcp, header) : 0;
    return got;
}

std::size_t write_segment(std::span<std::uint8_t> out, const tcp_flow& flow, std::uint32_t seq,
                          std::uint32_t ack, std::uint8_t flags, std::span<const std::uint8_t> data)
{
    // Gives 0 when out cannot hold the header and the data. The ports are written client first,
    // for a segment going toward the server.
    if (out.size() < tcp_bytes + data.size()) {
        return 0;
    }
    std::fill_n(out.begin(), tcp_bytes, 0);
    std::memcpy(&out[0], &flow.client_port, 2);
    std::memcpy(&out[2], &flow.server_port, 2);
    write_be(out, 4, seq, 4);
    write_be(out, 8, ack, 4);
    // A data offset of 5 words, meaning 20 bytes with no options.
    out[12] = 5U << 4U;
    out[13] = flags;
    write_be(out, 14, 0xffff, 2);  // the window
    std::copy(data.begin(), data.end(), out.begin() + tcp_bytes);
    return tcp_bytes + data.size();
}

std::size_t write_too_big(std::span<std::uint8_t> out, std::span<const std::uint8_t> captured,
                          std::int32_t mtu)
{
    tcp_flow any;
    if (captured.size() < capture_header + ipv6_bytes + tcp_bytes) {
        return 0;
    }
    const auto ip = captured.subspan(capture_header);
    // The flow the packet itself names: the quote is of what it is.
    std::memcpy(any.server.data(), &ip[8], 16);
    std::memcpy(any.client.data(), &ip[24], 16);
    std::memcpy(&any.server_port, &ip[40], 2);
    std::memcpy(&any.client_port, &ip[42], 2);
    const auto first = read_segment(captured, any);
    if (!first) {
        return 0;
    }
    // For a GSO packet, sent is the size of the first segment alone.
    const auto sent = static_cast<std::size_t>(first->size);
    // Capped so that the message stays within longest_too_big, and by the bytes actually captured.
    const std::size_t quoted = std::min({sent, longest_quote, ip.size()});
    if (out.size() < 8 + quoted) {
        return 0;
    }
    std::fill_n(out.begin(), 8, 0);
    out[0] = 2;  // Packet Too Big
    // The MTU goes in bytes 4 to 7. The code and checksum bytes stay zero from the fill.
    write_be(out, 4, static_cast<std::uint32_t>(mtu), 4);
    std::copy_n(ip.begin(), quoted, out.begin() + 8);
    // The segment as it was sent, not the packet it arrived in.
    write_be(out, 8 + 4, static_cast<std::uint32_t>(sent - ipv6_bytes), 2);
    return 8 + quoted;
}

#ifdef __linux__
capture_code capture_program(const tcp_flow& flow)
{
    // The filter is a chain of load-and-compare pairs. Any mismatch jumps to the last slot, which
    // returns 0 to drop the packet. If every test matches, control falls through to the return
    // that accepts the packet in full.
    capture_code code{};
    std::size_t at = 0;
    const std::size_t drop = code.size() - 1;
    // From the network header on, whatever link header comes before it.
    auto expect = [&code, &at, drop](std::uint16_t size, std::uint32_t offset,
                                     std::uint32_t value) {
        code[at++] =
            BPF_STMT(BPF_LD | size | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF) + offset);
        code[at] =
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, static_cast<std::uint8_t>(drop - at - 1));
        ++at;
    };
    // Checks the next header, the four words of the source (server) address, and then both ports.
    // The client address itself is not compared.
    expect(BPF_B, 6, next_header_tcp);
    for (std::uint32_t i = 0; i < 16; i += 4) {
        // The address is read big-endian in words, to match what a BPF_W absolute load gives.
        expect(BPF_W, 8 + i, read_be(flow.server, i, 4));
    }
    const std::span<const std::uint8_t> server_port(
        reinterpret_cast<const std::uint8_t*>(&flow.server_port), 2);
    const std::span<const std::uint8_t> client_port(
        reinterpret_cast<const std::uint8_t*>(&flow.client_port), 2);
    // Raw network-order port bytes are read big-endian, so the constant equals what a BPF_H load
    // gives.
    expect(BPF_H, ipv6_bytes, read_be(server_port, 0, 2));
    expect(BPF_H, ipv6_bytes + 2, read_be(client_port, 0, 2));
    code[at] = BPF_STMT(BPF_RET | BPF_K, 0xffffffffU);
    code[drop] = BPF_STMT(BPF_RET | BPF_K, 0);
    return code;
}
#endif
