// The match rule that tells this run's errors from all others, and the
// reading of a matched message into a hop report: pure functions over the
// bytes a listener received.
#pragma once

#include "path/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// ICMPv6 header (8), quoted IPv6 header (40) and the first 4 bytes of the
// quoted transport header (a UDP probe's ports).
inline constexpr std::size_t shortest_reply = 52;
// The most bytes of this host's own tunnel headers looked past for a probe.
inline constexpr std::size_t furthest_probe = 256;

// Where the rule looks in a quoted IPv6 packet: its next header, addresses
// and, right behind its 40 bytes, the transport header.
inline constexpr std::size_t quoted_next_header = 6;
inline constexpr std::size_t quoted_source = 8;
inline constexpr std::size_t quoted_destination = 24;
inline constexpr std::size_t ipv6_header = 40;
inline constexpr std::uint8_t next_header_hop_by_hop = 0;
inline constexpr std::uint8_t next_header_routing = 43;
inline constexpr std::uint8_t next_header_destination_options = 60;
inline constexpr std::uint8_t routing_segments = 4;
// An ICMP datagram as a raw IPv4 socket gives it: its IPv4 header, the ICMP
// header, then the outer IPv4 header of the packet it is about.
inline constexpr std::size_t ipv4_header = 20;
inline constexpr std::uint8_t ipv4_plain_header = 0x45;  // version 4, no options
inline constexpr std::size_t icmp_header = ipv4_header;
inline constexpr std::size_t ipv4_quote = icmp_header + 8;
inline constexpr std::uint8_t icmp_unreachable = 3;
inline constexpr std::uint8_t icmp_fragmentation_needed = 4;

// Where `quote` (the invoking packet, from offset 8 of the ICMPv6 message)
// holds one of this run's probes, whole up to its identity (the ports, or
// the Echo identifier and sequence number) and equal to the filter, with
// the sequence number of its size where the method numbers its probes: the
// bytes this host put before the probe's transport header besides the
// probe's own IPv6 header. 0 for the probe as it was sent; an extension
// header that this host's route inserted (segment routing, whose last
// segment is then the host); or the outer headers of this host's own tunnel,
// with the probe unchanged behind them. Nothing for any other quote.
std::optional<std::size_t> added_bytes(std::span<const std::uint8_t> quote,
                                       const reply_filter& filter);
bool quotes_probe(std::span<const std::uint8_t> quote, const reply_filter& filter);

// An ICMP datagram from its IPv4 header on, as a raw IPv4 socket gives it:
// "fragmentation needed" about this host's own tunnel over IPv4, whose quote
// holds the outer IPv4 header, the tunnel's headers and the probe unchanged,
// up to its identity. The bytes before the probe's IPv6 header in the quote,
// or nothing. IPv4 headers with options are not looked into.
inline constexpr std::size_t shortest_ipv4_reply = 20 + 8 + 20 + 44;
std::optional<std::size_t> ipv4_added_bytes(std::span<const std::uint8_t> datagram,
                                            const reply_filter& filter);

// Such a datagram is this host's own limit, listed under the probe's source:
// the next hop's MTU less the bytes before the probe.
hop_report make_ipv4_report(std::span<const std::uint8_t> datagram, const reply_filter& filter);

// Reads one ICMPv6 message (from its first byte) sent by `source`. A Packet
// Too Big about bytes this host added to a probe is this host's own limit:
// it is listed under the probe's source address, with what the MTU leaves
// for the probe.
hop_report make_report(std::span<const std::uint8_t> message,
                       const std::array<std::uint8_t, 16>& source, const reply_filter& filter);

// Reads the target's own answer to a probe (a SYN-ACK, a reset, an Echo
// Reply; from its transport header on) sent by `source`: "reached", for the
// size of the probe it answers. MTU 0 where it answers none.
hop_report make_answer_report(std::span<const std::uint8_t> answer,
                              const std::array<std::uint8_t, 16>& source,
                              const reply_filter& filter);

// Text form of an address, without a zone.
std::array<char, INET6_ADDRSTRLEN> address_text(const std::array<std::uint8_t, 16>& address);
