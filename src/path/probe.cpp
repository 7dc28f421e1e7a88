#include "path/probe.h"

#include "process/confined.h"
#include "process/failure.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

std::uint16_t probe_port(pid_t pid)
{
    return htons(static_cast<std::uint16_t>(static_cast<unsigned>(pid) | 0x8000U));
}

std::int32_t payload_length(std::int32_t size)
{
    return size - probe_header_bytes;
}

std::int32_t send_length(const probe_method& method, std::int32_t size)
{
    if (!method.raw) {
        return payload_length(size);
    }
    return size < smallest_probe(method) ? -1
                                         : size - (smallest_probe(method) - method.header_length);
}

std::optional<sockaddr_in6> pick_address(const addrinfo* answer)
{
    for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET6 || entry->ai_addr == nullptr) {
            continue;
        }
        sockaddr_in6 found{};
        std::memcpy(&found, entry->ai_addr, std::min<std::size_t>(sizeof found, entry->ai_addrlen));
        if (!IN6_IS_ADDR_V4MAPPED(&found.sin6_addr)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<std::int32_t> path_mtu_from_control(const msghdr& message)
{
    msghdr walked = message;
    for (cmsghdr* item = CMSG_FIRSTHDR(&walked); item != nullptr;
         item = CMSG_NXTHDR(&walked, item)) {
        if (item->cmsg_level != IPPROTO_IPV6 || item->cmsg_type != IPV6_PATHMTU ||
            item->cmsg_len < CMSG_LEN(sizeof(ip6_mtuinfo))) {
            continue;
        }
        ip6_mtuinfo info{};
        std::memcpy(&info, CMSG_DATA(item), sizeof info);
        if (info.ip6m_mtu > 0 && info.ip6m_mtu <= 0x7fffffffU) {
            return static_cast<std::int32_t>(info.ip6m_mtu);
        }
    }
    return std::nullopt;
}

namespace {

void set_ipv6_option(int fd, int option, int value, const char* subject)
{
    if (setsockopt(fd, IPPROTO_IPV6, option, &value, sizeof value) < 0) {
        fail_setup(subject, 1);
    }
}

// Each probe must leave whole at exactly its size, or be refused at once when
// the host's own link is narrower; the refusal then tells that link's MTU.
void set_probe_options(int fd)
{
#if defined(IPV6_MTU_DISCOVER) && defined(IPV6_PMTUDISC_PROBE)
    // Linux otherwise checks a send against the path MTU it cached from
    // earlier traffic, and a rerun would measure that cache, not the path.
    set_ipv6_option(fd, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, "setsockopt IPV6_MTU_DISCOVER");
#endif
    set_ipv6_option(fd, IPV6_DONTFRAG, 1, "setsockopt IPV6_DONTFRAG");
    set_ipv6_option(fd, IPV6_RECVPATHMTU, 1, "setsockopt IPV6_RECVPATHMTU");
}

// Linux checks against the learned path MTU only outside probe mode; the
// BSDs always check against the route's MTU, which holds it.
void check_sends_against([[maybe_unused]] int fd, [[maybe_unused]] send_check check)
{
#if defined(IPV6_MTU_DISCOVER) && defined(IPV6_PMTUDISC_PROBE)
    const int mode = check == send_check::learned_mtu ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_PROBE;
    (void)confined_setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
#endif
}

// -1: the system's own hop limit again.
void limit_hops(int fd, int hop_limit)
{
    (void)confined_setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hop_limit, sizeof hop_limit);
}

void random_bytes(void* buffer, std::size_t length)
{
    if (getentropy(buffer, length) != 0) {
        fail_setup("getentropy", 1);
    }
}

// A port of the probes' protocol that the system gives no other socket while
// this one holds it bound: the run's source port. Its socket stays open, and
// unheard: the system answers the target's SYN-ACK with a reset, as for a
// port where nothing listens, and keeps nothing half-open.
std::uint16_t reserve_port(sockaddr_in6 local, const probe_method& method)
{
    const int fd = socket(AF_INET6, SOCK_STREAM, method.protocol);
    local.sin6_port = 0;
    socklen_t length = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        fail_setup("reserving a port", 1);
    }
    return local.sin6_port;
}

}  // namespace

sockaddr_in6 host_address(const char* host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    std::optional<sockaddr_in6> found;
    if (getaddrinfo(host, nullptr, &hints, &answer) == 0) {
        found = pick_address(answer);
        freeaddrinfo(answer);
    }
    if (!found) {
        fail_lookup(host);
    }
    return *found;
}

int open_probe_socket(const char* host, const probe_method& method, raw_socket raw)
{
    const int fd = method.raw ? raw.fd : socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0 && !method.raw) {
        fail_setup("socket", 1);
    }

    const sockaddr_in6 found = host_address(host);
    // The raw socket's failure, in its turn: after the name's.
    if (fd < 0) {
        errno = raw.error;
        fail_setup("socket", 1);
    }

    sockaddr_in6 destination{};
#ifdef SIN6_LEN
    destination.sin6_len = sizeof destination;
#endif
    destination.sin6_family = AF_INET6;
    // A raw socket's port is its protocol, as the system names its own end;
    // with none, the system would not name the peer at all.
    destination.sin6_port = method.raw ? htons(method.protocol) : probe_port(getpid());
    destination.sin6_addr = found.sin6_addr;
    // Keeps a link-local literal's zone, so fe80::1%eth0 leaves by eth0.
    destination.sin6_scope_id = found.sin6_scope_id;

    set_probe_options(fd);
    if (method.checksum_at >= 0) {
        set_ipv6_option(fd, IPV6_CHECKSUM, method.checksum_at, "setsockopt IPV6_CHECKSUM");
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
        fail_setup("connect", 1);
    }
    return fd;
}

reply_filter* make_reply_filter(int probe_socket, const probe_method& method, std::uint16_t port)
{
    // From the C library's allocator: nothing of the C++ runtime is linked.
    void* memory = malloc(sizeof(reply_filter));
    if (memory == nullptr) {
        errno = ENOMEM;
        fail_setup("allocating filter", -1);
    }
    auto* filter = new (memory) reply_filter{};
    // Left all zero where a call fails; such a filter matches no real quote.
    sockaddr_in6 local{};
    sockaddr_in6 remote{};
    socklen_t length = sizeof local;
    (void)getsockname(probe_socket, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    (void)getpeername(probe_socket, reinterpret_cast<sockaddr*>(&remote), &length);

    std::memcpy(filter->local_address.data(), &local.sin6_addr, 16);
    std::memcpy(filter->remote_address.data(), &remote.sin6_addr, 16);
    filter->local_port = local.sin6_port;
    filter->remote_port = remote.sin6_port;
    filter->protocol = method.protocol;
    if (method.raw) {
        std::array<std::uint16_t, 2> chosen{};
        random_bytes(&chosen, sizeof chosen);
        random_bytes(&filter->sequence, sizeof filter->sequence);
        // Ports the system may not give another socket during the run, so
        // that no check at the same time has them; an Echo identifier and
        // sequence number of its own otherwise.
        filter->local_port = method.ports ? reserve_port(local, method) : chosen[0];
        filter->remote_port = method.ports ? htons(port) : chosen[1];
    }
    return filter;
}

send_result send_probe(int probe_socket, std::int32_t size, send_check check,
                       const reply_filter& filter, int hop_limit)
{
    const probe_method& method = method_of(filter);
    const std::int32_t length = send_length(method, size);
    if (length < 0) {
        return send_result::failed;
    }
    // A Packet Too Big may report more than an IPv6 packet without a jumbogram
    // holds. The largest probe stands in: no link takes it, and its refusal
    // names the link's MTU.
    const std::size_t bytes = std::min(static_cast<std::size_t>(length),
                                       method.raw ? max_probe_segment : max_probe_payload);
    // Zeros that are never written: the system's zero page, not 64 KiB
    // cleared for every probe. A raw socket's header is written over the
    // first bytes of a buffer of its own.
    static std::array<std::uint8_t, max_probe_payload> payload;
    static std::array<std::uint8_t, max_probe_segment> segment;
    std::uint8_t* sent = payload.data();
    if (method.raw) {
        write_probe_header(filter, size, segment);
        sent = segment.data();
    }

    // An ICMPv6 error about an earlier probe stays pending on the connected
    // socket and would make this send fail without sending; reading it clears it.
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    (void)confined_getsockopt(probe_socket, SOL_SOCKET, SO_ERROR, &pending, &pending_length);

    // Only this one probe meets the learned MTU, or has a hop limit of its own.
    const bool learned = check == send_check::learned_mtu;
    if (learned) {
        check_sends_against(probe_socket, send_check::learned_mtu);
    }
    if (hop_limit > 0) {
        limit_hops(probe_socket, hop_limit);
    }
    // One that arrives between the two calls fails the send in its place, once;
    // only a second failure is the system's answer to this probe.
    send_result result = send_result::failed;
    for (int attempt = 0; attempt < 2 && result == send_result::failed; ++attempt) {
        if (confined_send(probe_socket, sent, bytes) >= 0) {
            result = send_result::sent;
        } else if (attempt == 1 && errno == EMSGSIZE) {
            result = send_result::refused_size;
        }
    }
    if (learned) {
        check_sends_against(probe_socket, send_check::device_mtu);
    }
    if (hop_limit > 0) {
        limit_hops(probe_socket, -1);
    }
    return result;
}

std::optional<std::int32_t> refused_mtu(int probe_socket, bool answers)
{
    // The system queues the MTU it refused the send for as an IPV6_PATHMTU
    // item on the probe socket. The BSDs also queue one for each Packet Too
    // Big about the socket, so the refusal's own is the last one queued.
    // Where answers queue too, they are only peeked at: Linux hands over its
    // one item whatever the flags, and the first answer ends the reading.
    std::optional<std::int32_t> last;
    for (int item = 0; item < 64; ++item) {
        alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(ip6_mtuinfo))> control{};
        msghdr message{};
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        if (confined_recvmsg(probe_socket, &message, MSG_DONTWAIT | (answers ? MSG_PEEK : 0)) < 0) {
            break;
        }
        const auto mtu = path_mtu_from_control(message);
        if (mtu) {
            last = mtu;
        } else if (answers) {
            break;
        }
    }
    return last;
}
