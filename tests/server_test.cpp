/*
 * Tests the server-side probe: read_segment parses captured packets (a virtio header, then IPv6
 * and TCP) of one flow, write_too_big quotes the first segment in a Packet Too Big, write_segment
 * writes the client's own segments, client_hello and http_get build requests, and a server_watch
 * fed by take_segment and take_too_big reaches a verdict through judge. The captured helper and
 * its byte editors make packets as the capture hands them over. Each judge case replays events in
 * time order on a fresh watch, then judges at the case's end time.
 */
#include "server/request.h"
#include "server/segments.h"
#include "server/verdict.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A malformed address fails the test and leaves the bytes zero.
std::array<std::uint8_t, 16> addr(const char* text)
{
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

// Ports are stored in network byte order, as they appear on the wire.
tcp_flow sample_flow()
{
    tcp_flow flow;
    flow.server = addr("2001:db8:2::2");
    flow.client = addr("2001:db8:1::1");
    flow.server_port = htons(443);
    flow.client_port = htons(40001);
    return flow;
}

// A captured packet of the server's: the virtio header with `each` as its
// segment size (0: one segment), then the IPv6 packet, its TCP header of
// `header` bytes (options zero, or a SYN-ACK's MSS) and `data` bytes.
std::vector<std::uint8_t> captured(std::uint32_t seq, std::uint8_t flags, std::size_t data,
                                   std::uint16_t each = 0, std::size_t header = 32,
                                   std::uint16_t mss = 0)
{
    const tcp_flow f = sample_flow();
    // Capture header, a 40-byte IPv6 header, the TCP header and the data.
    std::vector<std::uint8_t> p(capture_header + 40 + header + data, 0);
    p[1] = each > 0 ? 4 : 0;  // TCPv6 segmentation
    // The segment size is copied in host byte order.
    std::memcpy(&p[4], &each, 2);
    auto* ip = &p[capture_header];
    // IPv6 version in the top nibble.
    ip[0] = 0x60;
    const auto payload = static_cast<std::uint16_t>(header + data);
    // The IPv6 payload length, big-endian: a 32-byte header and 1428 bytes give 1460.
    ip[4] = static_cast<std::uint8_t>(payload >> 8U);
    ip[5] = static_cast<std::uint8_t>(payload);
    // Next header 6 is TCP.
    ip[6] = 6;
    ip[7] = 61;
    // Source is the server and destination the client, since these are the server's packets.
    std::memcpy(&ip[8], f.server.data(), 16);
    std::memcpy(&ip[24], f.client.data(), 16);
    auto* tcp = &ip[40];
    std::memcpy(&tcp[0], &f.server_port, 2);
    std::memcpy(&tcp[2], &f.client_port, 2);
    for (int i = 0; i < 4; ++i) {
        // Sequence number, most significant byte first.
        tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    }
    // Data offset in 32-bit words in the high nibble: 32 bytes give 8, so 0x80.
    tcp[12] = static_cast<std::uint8_t>(header / 4 << 4U);
    tcp[13] = flags;
    // An MSS option (kind 2, length 4) at the start of the options, which needs a header of at
    // least 24 bytes.
    if (mss > 0) {
        tcp[20] = 2;
        tcp[21] = 4;
        tcp[22] = static_cast<std::uint8_t>(mss >> 8U);
        tcp[23] = static_cast<std::uint8_t>(mss);
    }
    return p;
}

std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at,
                                    std::uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t length)
{
    bytes.resize(length);
    return bytes;
}

std::uint32_t read32(const std::uint8_t* bytes)
{
    // Big-endian read of a 32-bit field.
    return static_cast<std::uint32_t>(bytes[0]) << 24U | bytes[1] << 16U | bytes[2] << 8U |
           bytes[3];
}

// What the server's packets read as: their sequence numbers, data, and the
// size of each segment on the wire, TSO and GRO's merged packets included.
TEST(ReadSegment, EachSegmentAsItWasSent)
{
    // Rows give each segment's wire size as 40 + 32 + its share: 1428 gives 1500, 300 gives 372
    // and a 24-byte SYN-ACK gives 64; a super-packet of 4284 = 3 x 1428 reports its whole data but
    // a segment size of 1500.
    const tcp_flow flow = sample_flow();
    const struct {
        const char* name;
        std::vector<std::uint8_t> packet;
        bool read;
        std::int32_t data;
        std::int32_t size;
        std::int32_t mss;
    } cases[] = {
        {"one segment", captured(1000, tcp_ack_flag, 1428), true, 1428, 1500, 0},
        {"a super-packet of 1428-byte segments", captured(1000, tcp_ack_flag, 4284, 1428), true,
         4284, 1500, 0},
        {"merged segments, the last short", captured(1000, tcp_ack_flag, 3000, 1428), true, 3000,
         1500, 0},
        {"a short one alone", captured(1000, tcp_ack_flag, 300), true, 300, 372, 0},
        {"a SYN-ACK's MSS", captured(999, tcp_syn_flag | tcp_ack_flag, 0, 0, 24, 1440), true, 0, 64,
         1440},
        {"another port", with_byte(captured(1000, tcp_ack_flag, 100), capture_header + 43, 1),
         false, 0, 0, 0},
        {"another server", with_byte(captured(1000, tcp_ack_flag, 100), capture_header + 11, 1),
         false, 0, 0, 0},
        {"not TCP", with_byte(captured(1000, tcp_ack_flag, 100), capture_header + 6, 17), false, 0,
         0, 0},
        {"cut before the TCP header", std::vector<std::uint8_t>(capture_header + 50, 0x60), false,
         0, 0, 0},
    };
    // The mutated rows change the low byte of the client port, a byte of the server's address and
    // the next header (17, not TCP), and each must be refused.
    for (const auto& c : cases) {
        const auto got = read_segment(c.packet, flow);
        ASSERT_EQ(got.has_value(), c.read) << c.name;
        if (got) {
            EXPECT_EQ(got->data, c.data) << c.name;
            EXPECT_EQ(got->size, c.size) << c.name;
            EXPECT_EQ(got->mss, c.mss) << c.name;
        }
    }
}

// The Packet Too Big quotes the first segment of what arrived, as it was
// sent: its IPv6 payload length that segment's, its sequence number, and as
// much of it as an IPv6 packet of 1280 bytes holds.
TEST(WriteTooBig, QuotesTheFirstSegmentAsSent)
{
    // The ICMPv6 body is 8 bytes plus at most 1280 - 40 - 8 = 1232 quoted; a 1000-byte segment
    // fits whole as 8 + 40 + 32 + 1000; a super-packet's quote still shows 32 + 1428 = 1460 as its
    // payload length.
    const struct {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::size_t length;
        std::uint16_t quoted_payload;
    } cases[] = {
        {"one full segment", captured(5000, tcp_ack_flag, 1428), 8 + 1232, 1460},
        {"a super-packet's first", captured(5000, tcp_ack_flag, 2856, 1428), 8 + 1232, 1460},
        {"a segment that fits whole", captured(5000, tcp_ack_flag, 1000), 8 + 40 + 32 + 1000, 1032},
        {"a packet cut short as captured", cut(captured(5000, tcp_ack_flag, 1428), 600), 8 + 590,
         1460},
        {"not TCP", with_byte(captured(5000, tcp_ack_flag, 1428), capture_header + 6, 17), 0, 0},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, longest_too_big> out{};
        // 0 means nothing was written, which the not-TCP row expects.
        const std::size_t length = write_too_big(out, c.packet, 1280);
        EXPECT_EQ(length, c.length) << c.name;
        if (length == 0) {
            continue;
        }
        // ICMPv6 type 2, Packet Too Big, with code 0.
        EXPECT_EQ((std::vector<std::uint8_t>{out[0], out[1]}), (std::vector<std::uint8_t>{2, 0}))
            << c.name;
        // The MTU field holds the limit given to write_too_big.
        EXPECT_EQ(read32(&out[4]), 1280U) << c.name;
        // The quoted IPv6 header's payload length sits 4 bytes into it, at 8 + 4.
        EXPECT_EQ(out[12] << 8U | out[13], c.quoted_payload) << c.name;
        // The quoted TCP sequence number: 8 ICMP bytes, 40 IPv6 bytes, then 4 into TCP.
        EXPECT_EQ(read32(&out[8 + 44]), 5000U) << c.name;
        // The quoted source and destination addresses must match the capture byte for byte.
        EXPECT_EQ(std::memcmp(&out[8 + 8], &c.packet[capture_header + 8], 32), 0) << c.name;
    }
}

TEST(WriteSegment, OursOnTheConnection)
{
    std::array<std::uint8_t, 64> out{};
    const std::array<std::uint8_t, 3> data = {'G', 'E', 'T'};
    // 20 header bytes and 3 of data give 23.
    ASSERT_EQ(write_segment(out, sample_flow(), 7, 9, tcp_psh | tcp_ack_flag, data), 23U);
    // Written from the client's side: source port 40001, destination 443.
    EXPECT_EQ((out[0] << 8U | out[1]), 40001);
    EXPECT_EQ((out[2] << 8U | out[3]), 443);
    EXPECT_EQ(read32(&out[4]), 7U);
    EXPECT_EQ(read32(&out[8]), 9U);
    // A 5-word header with no options.
    EXPECT_EQ(out[12], 0x50);
    EXPECT_EQ(out[13], tcp_psh | tcp_ack_flag);
    EXPECT_EQ(std::string(out.begin() + 20, out.begin() + 23), "GET");
    std::array<std::uint8_t, 10> small{};
    // A buffer too small for a 20-byte header gets nothing written.
    EXPECT_EQ(write_segment(small, sample_flow(), 7, 9, tcp_rst), 0U);
}

// The ClientHello: each length what it counts, the server's name where it
// has one, TLS 1.3 offered; and the HTTP request.
TEST(Request, ClientHelloAndGet)
{
    std::array<std::uint8_t, 96> fresh{};
    fresh.fill(0xab);
    for (const auto& [name, sni] : {std::pair{"www.example.com", true}, {"", false}}) {
        const request_bytes hello = client_hello(name, fresh);
        const auto* b = reinterpret_cast<const std::uint8_t*>(hello.chars.data());
        // A handshake record (22), record version 3,1, then handshake type 1 at byte 5 after the
        // 4-byte record length and version.
        EXPECT_EQ((std::vector<std::uint8_t>{b[0], b[1], b[2], b[5]}),
                  (std::vector<std::uint8_t>{22, 3, 1, 1}));
        // The record length counts everything after the 5-byte record header.
        EXPECT_EQ(static_cast<std::size_t>(b[3] << 8U | b[4]), hello.length - 5);
        // The 24-bit handshake length counts everything after the 4-byte handshake header.
        EXPECT_EQ(static_cast<std::size_t>(b[6] << 16U | b[7] << 8U | b[8]), hello.length - 9);
        const std::string_view text = hello.view();
        EXPECT_EQ(text.find("www.example.com") != std::string_view::npos, sni) << name;
        // supported_versions: TLS 1.3, then 1.2
        EXPECT_NE(text.find(std::string_view("\x00\x2b\x00\x05\x04\x03\x04\x03\x03", 9)),
                  std::string_view::npos);
    }
    // IPv6 literals, with or without a zone, are not host names.
    EXPECT_TRUE(is_host_name("www.example.com"));
    EXPECT_FALSE(is_host_name("2001:db8::1"));
    EXPECT_FALSE(is_host_name("fe80::1%eth0"));
    EXPECT_EQ(http_get("/big", "www.example.com", 80).view(),
              "GET /big HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\n\r\n");
    // An IPv6 literal is bracketed in Host and port 8080 is appended; the port-80 case has no port
    // in Host.
    EXPECT_EQ(http_get("/", "2001:db8::1", 8080).view(),
              "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\n\r\n");
}

// What the server sent, in turn, and what that says: 'a' the SYN-ACK (its
// MSS), 'd' data of a packet's size at a time (ms), 'p' the Packet Too Big
// sent, 'f' its half ended, 'r' a reset.
struct event {
    // 'a', 'd', 'p', 'f' or 'r' as listed above.
    char kind;
    std::int32_t at_ms = 0;
    // For 'a' the MSS offered; otherwise the data's offset from the first byte after the SYN.
    std::uint32_t from = 0;
    std::int32_t data = 0;
    // Wire size of one segment, 40 + 32 + data for a full one.
    std::int32_t size = 0;
};

TEST(Judge, FromWhatTheServerSent)
{
    constexpr std::uint32_t isn = 0xfffff000;  // its numbers wrap
    const struct {
        const char* name;
        std::vector<event> events;
        std::int32_t ends_ms;
        bool out_of_time;
        server_status status;
        std::vector<watch_step> steps;
    } cases[] = {
        {"resent smaller at once",
         {{'a', 0, 1440}, {'d', 10, 0, 1428, 1500}, {'p', 10}, {'d', 11, 0, 1208, 1280}},
         11,
         false,
         server_status::honoured,
         {watch_step::none, watch_step::hold_back, watch_step::acknowledge}},
        {"a short head acknowledged, the rest held back",
         {{'a', 0, 1440},
          {'d', 10, 0, 200, 272},
          {'d', 10, 200, 1428, 1500},
          {'p', 10},
          {'d', 12, 200, 1208, 1280}},
         12,
         false,
         server_status::honoured,
         {watch_step::none, watch_step::acknowledge, watch_step::hold_back,
          watch_step::acknowledge}},
        {"a short tail resent is no shrink",
         {{'a', 0, 1440},
          {'d', 10, 0, 1428, 1500},
          {'d', 10, 1428, 300, 372},
          {'p', 10},
          {'d', 15, 1428, 300, 372}},
         15,
         false,
         server_status::watching,
         {watch_step::none, watch_step::hold_back, watch_step::none, watch_step::none}},
        {"ignored until the time ran out",
         {{'a', 0, 1440},
          {'d', 10, 0, 1428, 1500},
          {'p', 10},
          {'d', 210, 0, 1428, 1500},
          {'d', 610, 0, 1428, 1500}},
         10000,
         true,
         server_status::ignored,
         {watch_step::none, watch_step::hold_back, watch_step::again, watch_step::none}},
        {"shrank on its own, late",
         {{'a', 0, 1440},
          {'d', 10, 0, 1428, 1500},
          {'p', 10},
          {'d', 210, 0, 1428, 1500},
          {'d', 6610, 0, 1036, 1096}},
         6610,
         false,
         server_status::late,
         {watch_step::none, watch_step::hold_back, watch_step::again, watch_step::acknowledge}},
        {"a small MSS",
         {{'a', 0, 1220}, {'d', 10, 0, 1208, 1280}, {'d', 10, 1208, 1208, 1280}, {'f', 20}},
         20,
         false,
         server_status::nothing_to_test,
         {watch_step::none, watch_step::acknowledge, watch_step::acknowledge, watch_step::none}},
        {"an earlier Packet Too Big remembered",
         {{'a', 0, 1440}, {'d', 10, 0, 1208, 1280}, {'d', 10, 1208, 1208, 1280}},
         600,
         false,
         server_status::nothing_to_test,
         {watch_step::none, watch_step::acknowledge, watch_step::acknowledge}},
        {"not yet quiet",
         {{'a', 0, 1440}, {'d', 10, 0, 1208, 1280}, {'d', 10, 1208, 1208, 1280}},
         300,
         false,
         server_status::watching,
         {watch_step::none, watch_step::acknowledge, watch_step::acknowledge}},
        {"too little",
         {{'a', 0, 1440}, {'d', 10, 0, 300, 372}, {'f', 10}},
         10,
         false,
         server_status::too_little,
         {watch_step::none, watch_step::acknowledge, watch_step::none}},
        {"refused", {{'r', 0}}, 0, false, server_status::refused, {watch_step::none}},
        {"no connection", {}, 10000, true, server_status::no_connection, {}},
        {"reset after its answer",
         {{'a', 0, 1440}, {'d', 10, 0, 300, 372}, {'r', 12}},
         12,
         false,
         server_status::reset,
         {watch_step::none, watch_step::acknowledge, watch_step::none}},
    };
    // Rows such as "not yet quiet" and "an earlier Packet Too Big remembered" replay the same
    // events; judged at 300 ms the watch is still watching, at 600 ms it finds nothing to test.
    for (const auto& c : cases) {
        server_watch watch;
        std::vector<watch_step> steps;
        for (const event& e : c.events) {
            // The event's milliseconds are multiplied by 1000 for since_start.
            const since_start at{e.at_ms * 1000};
            segment got;
            // A Packet Too Big is only recorded on the watch and gives no step, so such a case
            // lists one step fewer than its events.
            if (e.kind == 'p') {
                take_too_big(watch, at);
                continue;
            }
            got.flags = e.kind == 'a'   ? tcp_syn_flag | tcp_ack_flag
                        : e.kind == 'r' ? tcp_rst
                        : e.kind == 'f' ? tcp_fin | tcp_ack_flag
                                        : tcp_ack_flag;
            // Data sequence numbers start one past the SYN-ACK's, at the given offset.
            got.seq = e.kind == 'a' ? isn : isn + 1 + e.from;
            got.mss = e.kind == 'a' ? static_cast<std::int32_t>(e.from) : 0;
            got.data = e.data;
            // The first segment's data is its wire size less 72 header bytes, capped by the data:
            // 3000 bytes in 1500-byte segments give 1428, a lone 300 gives 300.
            got.first_data = std::min(e.data, e.size - 72);
            got.size = e.size;
            steps.push_back(take_segment(watch, got, at));
        }
        // out_of_time tells judge whether the watch ran out of time, as the "ignored" and "no
        // connection" rows expect.
        EXPECT_EQ(judge(watch, since_start(c.ends_ms * 1000), c.out_of_time), c.status) << c.name;
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

}  // namespace
