// The server's TCP segments as this host captures them, and the packets the
// server test writes: its request and reset on the connection, and the
// Packet Too Big that quotes a segment of the server's. Pure functions over
// bytes.
//
// A captured packet starts with the virtio header that the packet socket
// puts before it, then the IPv6 packet. A Linux server hands its NIC, and a
// veth forwards, super-packets of many segments (TSO), and the receiving
// interface may merge segments (GRO): the header's segment size is what
// each segment of such a packet was, or is, on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// virtio_net_hdr: flags, GSO type, header length, segment size, and the two
// checksum fields.
inline constexpr std::size_t capture_header = 10;

// The connection, as the server sees it: its address and port, and ours;
// ports in network byte order.
struct tcp_flow {
    std::array<std::uint8_t, 16> server{};
    std::array<std::uint8_t, 16> client{};
    std::uint16_t server_port = 0;
    std::uint16_t client_port = 0;
};

inline constexpr std::uint8_t tcp_fin = 0x01;
inline constexpr std::uint8_t tcp_syn_flag = 0x02;
inline constexpr std::uint8_t tcp_rst = 0x04;
inline constexpr std::uint8_t tcp_psh = 0x08;
inline constexpr std::uint8_t tcp_ack_flag = 0x10;

// One captured packet of the server's on the connection.
struct segment {
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    // Its data bytes, all its segments together; the first segment's; and
    // the IPv6 size of each segment it is or was made of (the last may be
    // smaller).
    std::int32_t data = 0;
    std::int32_t first_data = 0;
    std::int32_t size = 0;
    // A SYN's MSS option; 0 where it has none.
    std::int32_t mss = 0;
};

// Nothing for a packet that is not a TCP segment from the server's port to
// ours, or is cut short before its TCP header.
std::optional<segment> read_segment(std::span<const std::uint8_t> captured, const tcp_flow& flow);

// A TCP segment of ours on the connection, header and data, as a raw TCP
// socket sends it (the system fills in the checksum): its length.
std::size_t write_segment(std::span<std::uint8_t> out, const tcp_flow& flow, std::uint32_t seq,
                          std::uint32_t ack, std::uint8_t flags,
                          std::span<const std::uint8_t> data = {});

// The longest ICMPv6 message an IPv6 packet of the minimum MTU holds.
inline constexpr std::size_t longest_too_big = 1280 - 40;

// The ICMPv6 Packet Too Big for `mtu` that a router would send about the
// first segment of a captured packet, as a raw ICMPv6 socket sends it (the
// system fills in the checksum): that segment as it was sent, headers and
// data, as much as an IPv6 packet of the minimum MTU holds. Its length; 0
// for a packet that is not one.
std::size_t write_too_big(std::span<std::uint8_t> out, std::span<const std::uint8_t> captured,
                          std::int32_t mtu);

#ifdef __linux__
#include <linux/filter.h>

// The packet socket's kernel filter: the server's TCP segments on the
// connection alone, as read_segment takes them, read from the network
// header on whatever the link.
using capture_code = std::array<sock_filter, 16>;
capture_code capture_program(const tcp_flow& flow);
#endif
