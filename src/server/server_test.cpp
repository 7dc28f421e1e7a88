#include "server/server_test.h"

#include "path/probe.h"
#include "path/probe_method.h"
#include "process/confined.h"
#include "process/failure.h"
#include "process/sandbox.h"
#include "server/segments.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

using std::chrono::steady_clock;

#ifdef __linux__

namespace {

// What the test writes: a segment of ours (the TCP header and the longest
// request), or a Packet Too Big.
constexpr std::size_t longest_written = std::max(20 + longest_request, longest_too_big);
// What is read of a captured packet: its headers and as much of its first
// segment as a Packet Too Big quotes.
constexpr std::size_t captured_bytes = 2048;

[[noreturn]] void failed_socket(raw_socket raw)
{
    errno = raw.error;
    fail_setup("socket", 1);
}

void close_unused(raw_sockets& raw, std::size_t keep)
{
    if (raw.ipv4 >= 0) {
        (void)close(raw.ipv4);
    }
    for (std::size_t m = 0; m < raw.probes.size(); ++m) {
        if (m != keep && raw.probes[m].fd >= 0) {
            (void)close(raw.probes[m].fd);
        }
    }
}

std::size_t tcp_index()
{
    const auto at = std::find(probe_methods.begin(), probe_methods.end(), &tcp_probes);
    return static_cast<std::size_t>(at - probe_methods.begin());
}

// The request the server's port calls for.
request_bytes request_for(const server_order& order)
{
    if (order.port != https_port) {
        return http_get(order.path, order.host, order.port);
    }
    std::array<std::uint8_t, 96> fresh{};
    if (getentropy(fresh.data(), fresh.size()) != 0) {
        fail_setup("getentropy", 1);
    }
    return client_hello(is_host_name(order.host) ? order.host : "", fresh);
}

std::span<const std::uint8_t> bytes_of(const request_bytes& request)
{
    return {reinterpret_cast<const std::uint8_t*>(request.chars.data()), request.length};
}

}  // namespace

raw_socket open_capture_socket()
{
    raw_socket raw;
    raw.fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IPV6));
    raw.error = raw.fd < 0 ? errno : 0;
    if (raw.fd < 0) {
        return raw;
    }
    sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
    const sock_fprog nothing{1, &none};
    const int on = 1;
    (void)setsockopt(raw.fd, SOL_SOCKET, SO_ATTACH_FILTER, &nothing, sizeof nothing);
    // Each packet's segment size, as the system handed it on whole.
    (void)setsockopt(raw.fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
    std::array<std::uint8_t, 64> dropped{};
    while (recv(raw.fd, dropped.data(), dropped.size(), MSG_DONTWAIT) >= 0) {
    }
    return raw;
}

namespace {

// The link's header, which a packet socket hands over before the IPv6
// header: Ethernet's and loopback's are 14 bytes, a TUN device's none.
std::size_t link_header(const sockaddr_ll& from)
{
    return from.sll_hatype == ARPHRD_ETHER || from.sll_hatype == ARPHRD_LOOPBACK ? ETH_HLEN : 0;
}

struct connection {
    int stream = -1;
    int raw_tcp = -1;
    int icmp6 = -1;
    int capture = -1;
    tcp_flow flow;
};

// The connection begun, its segments the only ones the capture lets
// through, and the raw sockets speaking for it; or its refusal.
std::optional<connection> connect_to(sockaddr_in6 server, std::uint16_t port, raw_sockets& raw,
                                     raw_socket capture)
{
    connection c;
    c.raw_tcp = raw.probes[tcp_index()].fd;
    c.icmp6 = raw.icmp6.fd;
    c.capture = capture.fd;
    c.stream = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (c.stream < 0) {
        fail_setup("socket", 1);
    }
    // The local port comes first, so that the capture sees the server's
    // first answer.
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    socklen_t length = sizeof local;
    if (bind(c.stream, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(c.stream, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        fail_setup("bind", 1);
    }
    std::memcpy(c.flow.server.data(), &server.sin6_addr, 16);
    c.flow.server_port = htons(port);
    c.flow.client_port = local.sin6_port;
    capture_code program = capture_program(c.flow);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    (void)setsockopt(c.capture, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
    server.sin6_port = htons(port);
    if (connect(c.stream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        if (errno == ECONNREFUSED) {
            return std::nullopt;
        }
        fail_setup("connect", 1);
    }
    length = sizeof local;
    (void)getsockname(c.stream, reinterpret_cast<sockaddr*>(&local), &length);
    std::memcpy(c.flow.client.data(), &local.sin6_addr, 16);
    // The raw sockets from the connection's own address, to the server.
    const int checksum_at = 16;
    local.sin6_port = 0;
    server.sin6_port = htons(IPPROTO_TCP);
    if (setsockopt(c.raw_tcp, IPPROTO_IPV6, IPV6_CHECKSUM, &checksum_at, sizeof checksum_at) != 0 ||
        bind(c.raw_tcp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(c.raw_tcp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        fail_setup("raw TCP socket", 1);
    }
    server.sin6_port = 0;
    if (connect(c.icmp6, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        fail_setup("connect", 1);
    }
    return c;
}

// Watches the server's segments until the status can be told, asking for
// the data when the handshake is done and sending the Packet Too Big when
// the first packet above 1280 bytes comes; then resets the server's half.
server_status watch_server(const connection& c, const request_bytes& request, server_watch& watch,
                           steady_clock::time_point deadline)
{
    const auto started = confined_clock();
    std::array<std::uint8_t, captured_bytes> buffer{};
    std::array<std::uint8_t, longest_written> out{};
    std::uint32_t next = 0;  // ours, once the request is out
    bool asked = false;
    for (;;) {
        const auto now = confined_clock();
        const server_status status =
            judge(watch, std::chrono::duration_cast<since_start>(now - started), now >= deadline);
        if (status != server_status::watching) {
            if (asked) {
                const std::size_t n = write_segment(out, c.flow, next, watch.first + watch.seen,
                                                    tcp_rst | tcp_ack_flag);
                (void)confined_send(c.raw_tcp, out.data(), n);
            }
            return status;
        }
        // At the latest when the server, all it sent acknowledged, would
        // have fallen quiet.
        const bool answered = watch.seen > 0 && watch.acknowledged == watch.seen;
        const auto until =
            answered ? std::min(deadline, started + watch.last_data_at + quiet_time) : deadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd readable{c.capture, POLLIN, 0};
        if (confined_poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <=
            0) {
            continue;
        }
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t length = confined_recvfrom(c.capture, buffer.data(), buffer.size(), 0,
                                                 reinterpret_cast<sockaddr*>(&from), &from_length);
        const std::size_t link = link_header(from);
        if (length < static_cast<ssize_t>(capture_header + link)) {
            continue;
        }
        // The virtio header, then the IPv6 packet.
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(capture_header + link),
                  buffer.begin() + length, buffer.begin() + capture_header);
        const auto packet = std::span(buffer).first(static_cast<std::size_t>(length) - link);
        const auto got = read_segment(packet, c.flow);
        if (!got) {
            continue;
        }
        const auto at = std::chrono::duration_cast<since_start>(confined_clock() - started);
        const watch_step step = take_segment(watch, *got, at);
        if (!asked && watch.connected) {
            next = got->ack + static_cast<std::uint32_t>(request.length);
            const std::size_t n = write_segment(out, c.flow, got->ack, watch.first,
                                                tcp_psh | tcp_ack_flag, bytes_of(request));
            asked = confined_send(c.raw_tcp, out.data(), n) >= 0;
        }
        if (step == watch_step::acknowledge && asked) {
            const std::size_t n =
                write_segment(out, c.flow, next, watch.first + watch.acknowledged, tcp_ack_flag);
            (void)confined_send(c.raw_tcp, out.data(), n);
        } else if (step == watch_step::hold_back || step == watch_step::again) {
            const std::size_t n = write_too_big(out, packet, narrow_mtu);
            (void)confined_send(c.icmp6, out.data(), n);
            take_too_big(watch, at);
        }
    }
}

}  // namespace

server_finding test_server(raw_sockets raw, raw_socket capture, const server_order& order,
                           steady_clock::time_point deadline, std::int32_t seconds)
{
    server_finding found;
    std::copy_n(order.host, std::min(std::strlen(order.host), found.host.size() - 1),
                found.host.begin());
    found.port = order.port;
    found.seconds = seconds;
    close_unused(raw, tcp_index());
    const sockaddr_in6 server = host_address(order.host);
    for (const raw_socket needed : {raw.icmp6, raw.probes[tcp_index()], capture}) {
        if (needed.fd < 0) {
            failed_socket(needed);
        }
    }
    const auto c = connect_to(server, order.port, raw, capture);
    if (!c) {
        found.status = server_status::refused;
        return found;
    }
    const request_bytes request = request_for(order);
    confine_server_test(c->raw_tcp, c->capture, c->icmp6);
    found.status = watch_server(*c, request, found.watch, deadline);
    return found;
}

#else

raw_socket open_capture_socket()
{
    return {-1, EAFNOSUPPORT};
}

server_finding test_server(raw_sockets /*raw*/, raw_socket /*capture*/,
                           const server_order& /*order*/, steady_clock::time_point /*deadline*/,
                           std::int32_t /*seconds*/)
{
    return {};
}

#endif
