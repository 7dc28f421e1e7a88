#include "host/route.h"

#include "process/confined.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#ifdef __linux__
#include "host/netlink_socket.h"
#include "host/rtnetlink.h"

#include <unistd.h>
#endif

std::optional<std::int32_t> choose_mtu(const route_answer& route, const link_answer& link)
{
    const std::optional<std::int32_t> configured = route.mtu ? route.mtu : link.ipv6_mtu;
    if (!configured) {
        return std::nullopt;
    }
    return link.device_mtu ? std::min(*configured, *link.device_mtu) : *configured;
}

std::optional<std::int32_t> tunnel_mtu(const route_answer& underlay, const link_answer& link,
                                       int family)
{
    // An IPv4 underlay knows no IPv6 MTU.
    link_answer outer = link;
    if (family != AF_INET6) {
        outer.ipv6_mtu = outer.device_mtu;
    }
    const std::int32_t headers = family == AF_INET6 ? 70 : 50;
    const auto mtu = choose_mtu(underlay, outer);
    if (!mtu || *mtu <= headers) {
        return std::nullopt;
    }
    return *mtu - headers;
}

probe_path leaving_by(const route_answer& route, const link_answer& device,
                      std::span<const link_answer> below)
{
    probe_path path;
    path.known = true;
    path.underlay = 0;
    if (route.encapsulates) {
        path.own_tunnel = true;
        path.underlay = underlay_ipv4 | underlay_ipv6;
    }
    if (device.own_tunnel) {
        path.own_tunnel = true;
        path.underlay |= device.underlay;
    }
    if (device.unnamed) {
        path.underlay = underlay_ipv4 | underlay_ipv6;
    }
    for (const link_answer& lower : below) {
        if (lower.own_tunnel) {
            path.own_tunnel = true;
            path.underlay |= lower.underlay;
            path.bridged_tunnel = path.bridged_tunnel || device.ports_of.has_value();
        }
    }
    return path;
}

std::optional<refusal> refused_limit(std::int32_t size, std::optional<std::int32_t> reported,
                                     std::optional<std::int32_t> route_mtu, bool learned)
{
    const bool encapsulated =
        !reported || *reported >= size || (learned && route_mtu && *route_mtu < *reported);
    if (encapsulated && route_mtu) {
        return refusal{*route_mtu, true};
    }
    if (reported) {
        return refusal{*reported, false};
    }
    return std::nullopt;
}

std::optional<std::int32_t> socket_route_mtu([[maybe_unused]] int probe_socket, std::int32_t capped)
{
    const auto cap = capped > 0 ? std::optional(capped) : std::nullopt;
#ifndef IPV6_MTU
    return cap;  // the system has no such query; the named MTU stands
#else
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (confined_getsockopt(probe_socket, IPPROTO_IPV6, IPV6_MTU, &mtu, &length) != 0 || mtu <= 0) {
        return cap;
    }
    return std::min(cap.value_or(mtu), mtu);
#endif
}

#ifdef __linux__

namespace {

// The remote a VXLAN without a fixed one sends to `next_hop` through: the
// forwarding entry for the neighbour's link-layer address, else the entry
// for every address it has none for.
std::optional<tunnel_remote> forwarding_remote(int fd, std::uint32_t interface,
                                               const std::array<std::uint8_t, 16>& next_hop)
{
    const auto neighbour = ask_neighbour(fd, neighbour_request(interface, next_hop));
    if (neighbour && neighbour->link_address) {
        const auto entry =
            ask_neighbour(fd, forwarding_request(interface, *neighbour->link_address));
        if (entry && entry->remote) {
            return entry->remote;
        }
    }
    const auto fallback = ask_neighbour(fd, forwarding_request(interface, {}));
    return fallback ? fallback->remote : std::nullopt;
}

// A socket option that reads as an unsigned number; nothing where it is 0.
std::optional<std::uint32_t> nonzero_option(int fd, int option)
{
    std::uint32_t value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || value == 0) {
        return std::nullopt;
    }
    return value;
}

// What a tunnel device carries whole towards its remote.
std::optional<std::int32_t> own_tunnel_mtu(int fd, const tunnel_remote& remote)
{
    const auto underlay = ask_route(fd, underlay_request(remote));
    if (!underlay || !underlay->interface) {
        return std::nullopt;
    }
    const auto link = ask_link(fd, *underlay->interface);
    return link ? tunnel_mtu(*underlay, *link, remote.family) : std::nullopt;
}

std::optional<probe_flow> flow_of(int probe_socket, const flow_ports& ports)
{
    probe_flow flow;
    socklen_t length = sizeof flow.local;
    if (getsockname(probe_socket, reinterpret_cast<sockaddr*>(&flow.local), &length) != 0) {
        return std::nullopt;
    }
    length = sizeof flow.peer;
    if (getpeername(probe_socket, reinterpret_cast<sockaddr*>(&flow.peer), &length) != 0) {
        return std::nullopt;
    }
#ifdef SO_BINDTOIFINDEX
    flow.bound_interface = nonzero_option(probe_socket, SO_BINDTOIFINDEX);
#endif
    flow.mark = nonzero_option(probe_socket, SO_MARK);
    // A raw socket's names carry its protocol, not the probes' ports.
    flow.protocol = ports.protocol;
    flow.ports = ports.ports;
    if (ports.raw) {
        flow.local.sin6_port = ports.local_port;
        flow.peer.sin6_port = ports.remote_port;
    }
    return flow;
}

// The MTU this host is configured to use for the probes' flow, and how they
// leave.
struct configured {
    std::optional<std::int32_t> mtu;
    probe_path path;
};

// The devices below the one the probes leave by: the device a VLAN sits on,
// or a bridge's ports.
std::size_t devices_below(int fd, const link_answer& device, std::span<link_answer> below)
{
    if (device.lower) {
        if (const auto lower = ask_link(fd, *device.lower)) {
            below[0] = *lower;
            return 1;
        }
        return 0;
    }
    return device.ports_of ? ask_ports(fd, *device.ports_of, below) : 0;
}

configured configured_mtu(int probe_socket, const flow_ports& ports)
{
    const auto flow = flow_of(probe_socket, ports);
    if (!flow) {
        return {};
    }
    const int fd = open_rtnetlink();
    if (fd < 0) {
        return {};
    }
    configured result;
    if (const auto route = ask_route(fd, route_request(*flow, true))) {
        // The configured route may have several next hops; the route in use
        // names the one interface.
        const auto used = ask_route(fd, route_request(*flow, false));
        link_answer link;
        std::array<link_answer, 64> below;
        std::size_t below_count = 0;
        if (used && used->interface) {
            link = ask_link(fd, *used->interface).value_or(link_answer{});
            if (link.forwarding_table) {
                std::array<std::uint8_t, 16> peer{};
                std::memcpy(peer.data(), &flow->peer.sin6_addr, peer.size());
                link.tunnel = forwarding_remote(fd, *used->interface, used->gateway.value_or(peer));
                if (link.tunnel) {
                    link.underlay = link.tunnel->family == AF_INET ? underlay_ipv4 : underlay_ipv6;
                }
            }
            if (link.datapath_port) {
                link.ports_of = ask_datapath(link.name.data());
            }
            below_count = devices_below(fd, link, below);
        }
        result.mtu = choose_mtu(*route, link);
        if (link.tunnel) {
            if (const auto tunnel = own_tunnel_mtu(fd, *link.tunnel)) {
                result.mtu = result.mtu ? std::min(*result.mtu, *tunnel) : *tunnel;
            }
        }
        route_answer either = *route;
        either.encapsulates = route->encapsulates || (used && used->encapsulates);
        result.path = leaving_by(either, link, std::span(below).first(below_count));
    }
    (void)close(fd);
    return result;
}

}  // namespace

probe_path honour_configured_mtu(int probe_socket, const flow_ports& ports)
{
    const configured found = configured_mtu(probe_socket, ports);
    // IPV6_MTU only ever lowers what a send is checked against.
    probe_path path = found.path;
    if (found.mtu) {
        const int value = *found.mtu;
        if (setsockopt(probe_socket, IPPROTO_IPV6, IPV6_MTU, &value, sizeof value) == 0) {
            path.capped = *found.mtu;
        }
    }
    return path;
}

#else

// The BSDs check a send with IPV6_DONTFRAG against the route's MTU, which
// holds a configured or advertised MTU already; how the probes leave is not
// asked.
probe_path honour_configured_mtu(int /*probe_socket*/, const flow_ports& /*ports*/)
{
    return {};
}

#endif
