// The rtnetlink wire format: what the kernel's route, link and neighbour
// replies say, the requests that ask for them, the attribute walk and the
// readers of a reply, and one request/reply exchange on a netlink socket.
// The answers are plain records everywhere; the wire format is Linux's.
#pragma once

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// What a route says: its MTU metric, when it has one, the interface it
// leaves by, whether it puts this host's own headers on (segment routing,
// an encapsulation of the route), and its gateway.
struct route_answer {
    std::optional<std::int32_t> mtu = std::nullopt;
    std::optional<std::uint32_t> interface = std::nullopt;
    bool encapsulates = false;
    std::optional<std::array<std::uint8_t, 16>> gateway = std::nullopt;
};

// The fixed remote of a device that carries what it sends in UDP across an
// underlay (VXLAN, GENEVE): AF_INET6, or AF_INET with the first 4 bytes.
struct tunnel_remote {
    int family = AF_INET6;
    std::array<std::uint8_t, 16> address{};
};

// What the output interface says. `own_tunnel`: the device is one of this
// host's tunnels. `forwarding_table`: a VXLAN without a fixed remote, which
// finds its peers in its forwarding table.
struct link_answer {
    std::optional<std::int32_t> device_mtu = std::nullopt;
    std::optional<std::int32_t> ipv6_mtu = std::nullopt;
    std::optional<tunnel_remote> tunnel = std::nullopt;
    bool own_tunnel = false;
    bool forwarding_table = false;
};

// What a neighbour or forwarding entry says: the link-layer address of a
// neighbour, the remote a VXLAN's entry sends to.
struct neighbour_answer {
    std::optional<std::array<std::uint8_t, 6>> link_address = std::nullopt;
    std::optional<tunnel_remote> remote = std::nullopt;
};

// The probe socket's flow, as the kernel routes its packets: UDP from the
// local to the peer's address and port, through the device the socket is
// bound to, with the socket's mark.
struct probe_flow {
    sockaddr_in6 local{};
    sockaddr_in6 peer{};
    std::optional<std::uint32_t> bound_interface;
    std::optional<std::uint32_t> mark;
};

#ifdef __linux__
// The RTM_GETROUTE request for the route of `flow`: as configured when
// `fib_match`, else as the system uses it.
std::vector<std::uint8_t> route_request(const probe_flow& flow, bool fib_match);

// The RTM_GETROUTE request for the underlay's route to a tunnel's remote,
// as the system uses it.
std::vector<std::uint8_t> underlay_request(const tunnel_remote& remote);

// The payload of the first attribute of `type` in a run of attributes.
std::optional<std::span<const std::uint8_t>>
find_attribute(std::span<const std::uint8_t> attributes, std::uint16_t type);

// The RTM_GETNEIGH requests for the neighbour `address` on `interface`,
// and for the entry of a VXLAN's forwarding table for `link_address` (all
// zeros: the entry for every address it has none for).
std::vector<std::uint8_t> neighbour_request(std::uint32_t interface,
                                            const std::array<std::uint8_t, 16>& address);
std::vector<std::uint8_t> forwarding_request(std::uint32_t interface,
                                             const std::array<std::uint8_t, 6>& link_address);

// Readers of one rtnetlink reply, from its netlink header on. Each returns
// nothing for a reply that is not of its kind or does not hold together.
std::optional<route_answer> route_from_reply(std::span<const std::uint8_t> reply);
std::optional<link_answer> link_from_reply(std::span<const std::uint8_t> reply);
std::optional<neighbour_answer> neighbour_from_reply(std::span<const std::uint8_t> reply);

// The netlink socket that asks the kernel about routes, links and
// neighbours; -1 where it cannot be had.
int open_rtnetlink();

// One request and the reader of its reply; nothing where either fails.
// The kernel answers before the send returns, so nothing waits.
std::optional<route_answer> ask_route(int fd, const std::vector<std::uint8_t>& request);
std::optional<link_answer> ask_link(int fd, std::uint32_t interface);
std::optional<neighbour_answer> ask_neighbour(int fd, const std::vector<std::uint8_t>& request);
#endif
