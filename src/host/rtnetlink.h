// The rtnetlink wire format: what the kernel's route, link and neighbour
// replies say, the requests that ask for them, the attribute walk and the
// readers of a reply. The answers are plain records everywhere; the wire
// format is Linux's.
#pragma once

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// Underlays that may carry what this host's own tunnel wraps.
inline constexpr std::uint8_t underlay_ipv4 = 1;
inline constexpr std::uint8_t underlay_ipv6 = 2;

// What a device says. `own_tunnel`: the device is one of this host's
// tunnels; `underlay`: which underlays may carry it (bits above; none for
// one that encrypts, whose errors cannot show the probe).
// `forwarding_table`: a VXLAN without a fixed remote, which finds its peers
// in its forwarding table. `unnamed`: a virtual device of no kind the
// kernel names, which may be a tunnel. `lower`: the device a VLAN,
// macvlan or ipvlan sits on. `ports_of`: a Linux bridge (itself), or the
// Open vSwitch datapath an internal port belongs to, whose ports may be
// tunnels. `master`: the bridge or datapath the device is a port of.
// `datapath_port`: an Open vSwitch internal port (a bridge's own device),
// which names no master: only Open vSwitch's own family says its datapath,
// by the port's `name`.
struct link_answer {
    std::optional<std::int32_t> device_mtu = std::nullopt;
    std::optional<std::int32_t> ipv6_mtu = std::nullopt;
    std::optional<tunnel_remote> tunnel = std::nullopt;
    bool own_tunnel = false;
    std::uint8_t underlay = 0;
    bool forwarding_table = false;
    bool unnamed = false;
    std::optional<std::uint32_t> lower = std::nullopt;
    std::optional<std::uint32_t> ports_of = std::nullopt;
    std::optional<std::uint32_t> master = std::nullopt;
    bool datapath_port = false;
    std::array<char, 16> name{};
};

// What a neighbour or forwarding entry says: the link-layer address of a
// neighbour, the remote a VXLAN's entry sends to.
struct neighbour_answer {
    std::optional<std::array<std::uint8_t, 6>> link_address = std::nullopt;
    std::optional<tunnel_remote> remote = std::nullopt;
};

// The probe socket's flow, as the kernel routes its packets: the probes'
// protocol from the local to the peer's address (and port, where `ports`),
// through the device the socket is bound to, with the socket's mark.
struct probe_flow {
    sockaddr_in6 local{};
    sockaddr_in6 peer{};
    std::optional<std::uint32_t> bound_interface;
    std::optional<std::uint32_t> mark;
    std::uint8_t protocol = IPPROTO_UDP;
    bool ports = true;
};

#ifdef __linux__
#include <linux/netlink.h>

#include <cstring>

// A request of a known bound: a header, its fixed part and a few attributes.
// One longer than its buffer was not built whole and is not sent.
struct netlink_request {
    std::array<std::uint8_t, 128> buffer{};
    std::size_t length = 0;

    [[nodiscard]] const std::uint8_t* data() const
    {
        return buffer.data();
    }
    [[nodiscard]] std::size_t size() const
    {
        return length;
    }
    [[nodiscard]] const std::uint8_t* begin() const
    {
        return data();
    }
    [[nodiscard]] const std::uint8_t* end() const
    {
        return data() + std::min(length, buffer.size());
    }
};

// A request whose fixed part `fixed` follows the netlink header; its
// attributes, added in turn; and the netlink header, once its length is
// known. Generic netlink's requests are built the same way.
template <typename T> netlink_request request_with(const T& fixed)
{
    netlink_request request;
    request.length = NLMSG_LENGTH(sizeof fixed);
    std::memcpy(request.buffer.data() + NLMSG_HDRLEN, &fixed, sizeof fixed);
    return request;
}
void add_attribute(netlink_request& request, std::uint16_t type, const void* data,
                   std::size_t length);
void finish(netlink_request& request, std::uint16_t type, std::uint16_t flags,
            std::uint32_t sequence);

// The attributes of a reply of `type` whose fixed header is `fixed` bytes.
std::optional<std::span<const std::uint8_t>>
reply_attributes(std::span<const std::uint8_t> reply, std::uint16_t type, std::size_t fixed);

// The RTM_GETROUTE request for the route of `flow`: as configured when
// `fib_match`, else as the system uses it.
netlink_request route_request(const probe_flow& flow, bool fib_match);

// The RTM_GETROUTE request for the underlay's route to a tunnel's remote,
// as the system uses it.
netlink_request underlay_request(const tunnel_remote& remote);

// The RTM_GETLINK request for one device, and the dump of the devices whose
// master is `master` (a bridge's or a datapath's ports).
netlink_request link_request(std::uint32_t interface);
netlink_request ports_request(std::uint32_t master);

// The payload of the first attribute of `type` in a run of attributes.
std::optional<std::span<const std::uint8_t>>
find_attribute(std::span<const std::uint8_t> attributes, std::uint16_t type);

// The RTM_GETNEIGH requests for the neighbour `address` on `interface`,
// and for the entry of a VXLAN's forwarding table for `link_address` (all
// zeros: the entry for every address it has none for).
netlink_request neighbour_request(std::uint32_t interface,
                                  const std::array<std::uint8_t, 16>& address);
netlink_request forwarding_request(std::uint32_t interface,
                                   const std::array<std::uint8_t, 6>& link_address);

// Readers of one rtnetlink reply, from its netlink header on. Each returns
// nothing for a reply that is not of its kind or does not hold together.
std::optional<route_answer> route_from_reply(std::span<const std::uint8_t> reply);
std::optional<link_answer> link_from_reply(std::span<const std::uint8_t> reply);
std::optional<neighbour_answer> neighbour_from_reply(std::span<const std::uint8_t> reply);

// The devices of a dump's datagram whose master is `master`, added to
// `ports` from `count` on as far as it holds. False once the dump ends.
bool links_from_dump(std::span<const std::uint8_t> datagram, std::uint32_t master,
                     std::span<link_answer> ports, std::size_t& count);
#endif
