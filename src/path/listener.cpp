#include "path/listener.h"

#include "process/confined.h"
#include "process/failure.h"
#include "path/match.h"
#include "path/probe_method.h"
#include "path/reply_program.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/icmp.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

// The build chooses; without a word from it, the kernel filters.
#ifndef PMTU6_SOCKET_FILTER
#define PMTU6_SOCKET_FILTER 1
#endif

namespace {

// More than a default receive buffer holds.
constexpr int max_discarded = 4096;

// A bounded number: a flood that arrives faster than it is read must not
// keep the tool here. What it leaves, the match drops.
void discard_queued(int fd)
{
    std::array<std::uint8_t, receive_buffer_bytes> message{};
    for (int discarded = 0; discarded < max_discarded; ++discarded) {
        if (recv(fd, message.data(), message.size(), MSG_DONTWAIT) < 0) {
            break;
        }
    }
}

#if defined(__linux__) && PMTU6_SOCKET_FILTER
void attach(int fd, reply_code program)
{
    if (program.length <= program.code.size()) {
        const sock_fprog attached{static_cast<unsigned short>(program.length), program.code.data()};
        (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached);
    }
}
#endif

std::array<std::uint8_t, 16> source_address(const sockaddr_in6& source)
{
    std::array<std::uint8_t, 16> address{};
    std::memcpy(address.data(), &source.sin6_addr, address.size());
    return address;
}

// The hop limit each message arrives with tells how far its sender is;
// where the system cannot say, nothing is told.
void tell_hop_limits(int fd)
{
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
}

// Passes only the ICMPv6 types given, on an ICMPv6 socket.
template <typename... Types> int pass_only(int fd, Types... types)
{
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    (ICMP6_FILTER_SETPASS(types, &filter), ...);
    return setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

}  // namespace

raw_socket open_raw_socket()
{
    raw_socket raw;
    raw.fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    raw.error = raw.fd < 0 ? errno : 0;
    if (raw.fd >= 0) {
        (void)pass_only(raw.fd);
        // What arrived before the filter did must not wait out the lookup.
        discard_queued(raw.fd);
    }
    return raw;
}

raw_socket open_answer_socket(const probe_method& method)
{
    raw_socket raw;
    raw.fd = socket(AF_INET6, SOCK_RAW, method.protocol);
    raw.error = raw.fd < 0 ? errno : 0;
    if (raw.fd < 0) {
        return raw;
    }
    if (method.typed_answers) {
        (void)pass_only(raw.fd);
    }
#ifdef __linux__
    // A raw TCP socket is handed every segment that arrives at the host.
    sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
    const sock_fprog nothing{1, &none};
    (void)setsockopt(raw.fd, SOL_SOCKET, SO_ATTACH_FILTER, &nothing, sizeof nothing);
#endif
    discard_queued(raw.fd);
    return raw;
}

int open_ipv4_listener()
{
#ifdef __linux__
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        return -1;
    }
    // A bit set blocks its type: nothing until the probes' identity is known.
    const icmp_filter nothing{~0U};
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &nothing, sizeof nothing) != 0) {
        (void)close(fd);
        return -1;
    }
    discard_queued(fd);
    return fd;
#else
    return -1;
#endif
}

int open_listener(raw_socket raw)
{
    const int fd = raw.fd;
    if (fd < 0) {
        errno = raw.error;
        fail_setup("socket", 1);
    }
    if (pass_only(fd, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                  ICMP6_PARAM_PROB) < 0) {
        fail_setup("setsockopt ICMP6_FILTER", -1);
    }
    tell_hop_limits(fd);
    return fd;
}

void keep_only_replies(int listener, const reply_filter& filter, [[maybe_unused]] bool scan)
{
#if defined(__linux__) && PMTU6_SOCKET_FILTER
    attach(listener, reply_program(filter, scan));
#else
    (void)filter;
#endif
    discard_queued(listener);
}

void keep_only_ipv4_replies([[maybe_unused]] int ipv4_listener,
                            [[maybe_unused]] const reply_filter& filter)
{
#ifdef __linux__
    if (ipv4_listener < 0) {
        return;
    }
#if PMTU6_SOCKET_FILTER
    attach(ipv4_listener, ipv4_reply_program(filter));
#endif
    const icmp_filter unreachable_only{~(1U << ICMP_DEST_UNREACH)};
    (void)setsockopt(ipv4_listener, SOL_RAW, ICMP_FILTER, &unreachable_only,
                     sizeof unreachable_only);
    discard_queued(ipv4_listener);
#endif
}

void keep_only_answers(int answer_socket, const reply_filter& filter)
{
    tell_hop_limits(answer_socket);
    const probe_method& method = method_of(filter);
    if (method.typed_answers) {
        (void)pass_only(answer_socket, method.answer_kind[0]);
    }
#if defined(__linux__) && PMTU6_SOCKET_FILTER
    attach(answer_socket, answer_program(filter));
#elif defined(__linux__)
    // Without a filter of its own, the one that let nothing through goes.
    (void)setsockopt(answer_socket, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
#endif
    discard_queued(answer_socket);
}

// Waits until the deadline (2 s from now by default), on a monotonic clock:
// dropped messages neither extend the wait nor cut it short. Any failure
// ends the call as "no reply", so nothing ever blocks on a receive with
// nothing queued.
reply_on wait_for_replies(const reply_sockets& sockets, const reply_filter& filter,
                          std::optional<std::chrono::steady_clock::time_point> deadline)
{
    const auto until = deadline.value_or(confined_clock() + reply_wait);
    std::array<std::uint8_t, receive_buffer_bytes> message{};
    // A negative descriptor is passed over by poll.
    std::array<pollfd, 3> watched{pollfd{sockets.icmp6, POLLIN, 0}, pollfd{sockets.ipv4, POLLIN, 0},
                                  pollfd{sockets.answers, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - confined_clock());
        if (left.count() <= 0 ||
            confined_poll(watched.data(), watched.size(), static_cast<int>(left.count())) <= 0) {
            return reply_on::none;
        }
        for (pollfd& ready : watched) {
            if (ready.revents == 0) {
                continue;
            }
            if ((ready.revents & POLLIN) == 0) {
                return reply_on::none;
            }
            const ssize_t length =
                confined_recv(ready.fd, message.data(), message.size(), MSG_PEEK);
            if (length < 0) {
                return reply_on::none;
            }
            const auto got = std::span(message).first(static_cast<std::size_t>(length));
            if (ready.fd == sockets.icmp6) {
                if (got.size() >= shortest_reply && quotes_probe(got.subspan(8), filter)) {
                    return reply_on::icmp6;
                }
            } else if (ready.fd == sockets.ipv4) {
                if (ipv4_added_bytes(got, filter)) {
                    return reply_on::icmp4;
                }
            } else if (answered_size(filter, got)) {
                return reply_on::answer;
            }
            if (confined_recv(ready.fd, message.data(), message.size(), 0) < 0) {
                return reply_on::none;
            }
        }
    }
}

bool wait_for_reply(int listener, const reply_filter& filter,
                    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return wait_for_replies({listener, -1, -1}, filter, deadline) == reply_on::icmp6;
}

hop_report read_ipv4_reply(int ipv4_listener, const reply_filter& filter)
{
    std::array<std::uint8_t, receive_buffer_bytes> datagram{};
    const ssize_t length = confined_recv(ipv4_listener, datagram.data(), datagram.size(), 0);
    if (length < 0) {
        return hop_report{};
    }
    return make_ipv4_report(std::span(datagram).first(static_cast<std::size_t>(length)), filter);
}

namespace {

// One message, its source, and the hop limit it arrived with.
struct received {
    std::span<const std::uint8_t> bytes;
    std::array<std::uint8_t, 16> source{};
    std::uint8_t hop_limit = 0;
    bool ok = false;
};

received receive(int fd, std::span<std::uint8_t> buffer)
{
    sockaddr_in6 source{};
    iovec into{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &into;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t length = confined_recvmsg(fd, &message, 0);
    if (length < 0) {
        return {};
    }
    return {buffer.first(static_cast<std::size_t>(length)), source_address(source),
            hop_limit_from_control(message), true};
}

}  // namespace

hop_report read_reply(int listener, const reply_filter& filter)
{
    std::array<std::uint8_t, receive_buffer_bytes> buffer{};
    const received got = receive(listener, buffer);
    if (!got.ok) {
        return hop_report{};
    }
    hop_report report = make_report(got.bytes, got.source, filter);
    report.hop_limit = got.hop_limit;
    return report;
}

hop_report read_answer(int answer_socket, const reply_filter& filter)
{
    std::array<std::uint8_t, receive_buffer_bytes> buffer{};
    const received got = receive(answer_socket, buffer);
    if (!got.ok) {
        return hop_report{};
    }
    hop_report report = make_answer_report(got.bytes, got.source, filter);
    report.hop_limit = got.hop_limit;
    return report;
}

std::uint8_t hop_limit_from_control(const msghdr& message)
{
    msghdr walked = message;
    for (cmsghdr* item = CMSG_FIRSTHDR(&walked); item != nullptr;
         item = CMSG_NXTHDR(&walked, item)) {
        if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_HOPLIMIT &&
            item->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int hop_limit = 0;
            std::memcpy(&hop_limit, CMSG_DATA(item), sizeof hop_limit);
            return hop_limit > 0 && hop_limit <= 255 ? static_cast<std::uint8_t>(hop_limit) : 0;
        }
    }
    return 0;
}
