/*
 * Sends requests to the kernel over netlink sockets and hands each reply datagram to the readers
 * that parse it. `ask_route`, `ask_link` and `ask_neighbour` each make one request and read one
 * reply into a 16 KiB buffer on their own stack. `ask_ports` sends a single dump request and reads
 * up to 64 datagrams into one buffer, adding the ports it finds to one running count.
 * `ask_datapath` opens and closes its own generic netlink socket, and the caller's rtnetlink
 * socket plays no part in it.
 */
#include "host/netlink_socket.h"

#include "host/ovs_datapath.h"

#ifdef __linux__

#include <sys/types.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/openvswitch.h>

#include <unistd.h>

#include <array>
#include <cstdint>

int open_rtnetlink()
{
    return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
}

namespace {

using bytes = std::span<const std::uint8_t>;

constexpr std::size_t reply_buffer_bytes = 16384;
// Not zeroed: the kernel writes what is read, and only the pages it writes
// are touched.
using reply_buffer = std::array<std::uint8_t, reply_buffer_bytes>;

bool send_request(int fd, const netlink_request& request)
{
    // The request builders push `length` past the buffer when an attribute does not fit, so an
    // over-long request stops here and is never sent.
    if (request.length > request.buffer.size()) {
        return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(request.size());
}

// One datagram from the kernel, or nothing.
std::optional<bytes> receive_reply(int fd, reply_buffer& buffer)
{
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    // `MSG_TRUNC` makes `recvfrom` return the datagram's full length even when it is cut short. A
    // reply larger than 16384 bytes therefore shows up as `got > size` and is dropped rather than
    // parsed in part. `MSG_DONTWAIT` returns at once when nothing is queued.
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // `nl_pid` 0 is the kernel; datagrams from any other netlink port are not taken as a reply.
    if (got <= 0 || static_cast<std::size_t>(got) > buffer.size() || from.nl_pid != 0) {
        return std::nullopt;
    }
    return bytes(buffer).first(static_cast<std::size_t>(got));
}

// One request, one reply from the kernel, or nothing. The kernel answers
// before send returns, so the receive never waits.
std::optional<bytes> ask_kernel(int fd, const netlink_request& request, reply_buffer& buffer)
{
    return send_request(fd, request) ? receive_reply(fd, buffer) : std::nullopt;
}

}  // namespace

std::optional<route_answer> ask_route(int fd, const netlink_request& request)
{
    reply_buffer reply;
    const auto got = ask_kernel(fd, request, reply);
    return got ? route_from_reply(*got) : std::nullopt;
}

std::optional<link_answer> ask_link(int fd, std::uint32_t interface)
{
    reply_buffer reply;
    const auto got = ask_kernel(fd, link_request(interface), reply);
    return got ? link_from_reply(*got) : std::nullopt;
}

std::optional<neighbour_answer> ask_neighbour(int fd, const netlink_request& request)
{
    reply_buffer reply;
    const auto got = ask_kernel(fd, request, reply);
    return got ? neighbour_from_reply(*got) : std::nullopt;
}

// The dump comes in datagrams of several messages each, the next one made as
// the last is read, and ends with NLMSG_DONE.
std::size_t ask_ports(int fd, std::uint32_t master, std::span<link_answer> ports)
{
    if (!send_request(fd, ports_request(master))) {
        return 0;
    }
    std::size_t count = 0;
    reply_buffer reply;
    // This loop is capped at 64 datagrams. It ends early when no datagram is queued, or when
    // `links_from_dump` returns false because it saw `NLMSG_DONE`, `NLMSG_ERROR` or a malformed
    // header.
    for (int datagram = 0; datagram < 64; ++datagram) {
        const auto got = receive_reply(fd, reply);
        if (!got || !links_from_dump(*got, master, ports, count)) {
            break;
        }
    }
    return count;
}

std::optional<std::uint32_t> ask_datapath(const char* port)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd < 0) {
        return std::nullopt;
    }
    reply_buffer reply;
    std::optional<std::uint32_t> datapath;
    // The one buffer is used for both replies. The family number is copied out of the first reply
    // before the second request overwrites the buffer.
    const auto family_reply = ask_kernel(fd, family_request(OVS_VPORT_FAMILY), reply);
    if (const auto family = family_reply ? family_from_reply(*family_reply) : std::nullopt) {
        const auto port_reply = ask_kernel(fd, vport_request(*family, port), reply);
        datapath = port_reply ? datapath_from_reply(*port_reply, *family) : std::nullopt;
    }
    (void)close(fd);
    return datapath;
}

#endif
