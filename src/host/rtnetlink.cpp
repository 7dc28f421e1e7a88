/*
 * Builds rtnetlink requests for routes, links, neighbours, forwarding entries and a master's
 * ports, and reads the kernel's replies into `route_answer`, `link_answer` and `neighbour_answer`.
 * A request starts from the fixed header given to `request_with`. `add_attribute` appends each
 * attribute, and `finish` writes the netlink header last, once the final length is known. Each
 * reader checks the message header with `reply_attributes` and then looks up attributes by type
 * with `find_attribute`. Nested attributes are searched by calling `find_attribute` again on a
 * payload. `links_from_dump` runs `link_from_reply` on each message of a dump datagram.
 */
#include "host/rtnetlink.h"

#ifdef __linux__

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/neighbour.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

using bytes = std::span<const std::uint8_t>;

// Copies rather than casts, so reply bytes need no alignment for `T`. Each caller first makes sure
// `data` holds at least `sizeof(T)` bytes.
template <typename T> T read_as(bytes data)
{
    T value{};
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

// A u32 attribute that fits a positive MTU.
std::optional<std::int32_t> positive_u32(std::optional<bytes> payload)
{
    if (!payload || payload->size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    const auto value = read_as<std::uint32_t>(*payload);
    // Both 0 and any value above `INT32_MAX` give nothing. For example, 1500 is taken, while
    // 0x80000000 would not fit the signed result.
    if (value == 0 || value > 0x7fffffffU) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// A u32 attribute that names something: not 0.
std::optional<std::uint32_t> nonzero_u32(std::optional<bytes> payload)
{
    if (!payload || payload->size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    const auto value = read_as<std::uint32_t>(*payload);
    return value != 0 ? std::optional(value) : std::nullopt;
}

}  // namespace

// Stops at the first attribute whose length does not fit.
std::optional<bytes> find_attribute(bytes attributes, std::uint16_t type)
{
    // Each attribute is a 4-byte `rtattr` header followed by its payload, padded to a multiple of
    // 4.
    while (attributes.size() >= RTA_LENGTH(0)) {
        const auto header = read_as<rtattr>(attributes);
        if (header.rta_len < RTA_LENGTH(0) || header.rta_len > attributes.size()) {
            break;
        }
        // `NLA_TYPE_MASK` strips the nested and byte-order flag bits, so a type matches with or
        // without them.
        if ((header.rta_type & NLA_TYPE_MASK) == type) {
            return attributes.subspan(RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
        }
        // The step is the padded length, clamped to what is left. For example, `rta_len` 5
        // advances 8 bytes. An unpadded last attribute empties the span and ends the loop instead
        // of overrunning it.
        attributes =
            attributes.subspan(std::min<std::size_t>(RTA_ALIGN(header.rta_len), attributes.size()));
    }
    return std::nullopt;
}

// The attributes of a reply of `type` whose fixed header is `fixed` bytes.
std::optional<bytes> reply_attributes(bytes reply, std::uint16_t type, std::size_t fixed)
{
    if (reply.size() < NLMSG_HDRLEN) {
        return std::nullopt;
    }
    const auto header = read_as<nlmsghdr>(reply);
    // The attributes start after the 16-byte netlink header and the aligned fixed header. That is
    // at 28 for `rtmsg`, 32 for `ifinfomsg` and 20 for a 4-byte generic header.
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
    // A message of another type, one longer than the datagram, or one too short for its fixed
    // header is not read.
    if (header.nlmsg_type != type || header.nlmsg_len > reply.size() || header.nlmsg_len < start) {
        return std::nullopt;
    }
    return reply.subspan(start, header.nlmsg_len - start);
}

void add_attribute(netlink_request& request, std::uint16_t type, const void* data,
                   std::size_t length)
{
    const std::size_t used = request.length;
    // The length grows even when the attribute does not fit. The request then stays larger than
    // its buffer, and `send_request` refuses it. Each attribute takes `RTA_SPACE` bytes: 20 for a
    // 16-byte address, 8 for a 1-byte protocol or 2-byte port.
    request.length = used + RTA_SPACE(length);
    if (request.length > request.buffer.size()) {
        return;  // not sent
    }
    // `rta_len` counts the header and the unpadded payload. The padding appears only in `length`.
    const rtattr header{static_cast<unsigned short>(RTA_LENGTH(length)), type};
    std::memcpy(request.buffer.data() + used, &header, sizeof header);
    std::memcpy(request.buffer.data() + used + RTA_LENGTH(0), data, length);
}

// The netlink header, once the request's length is known.
void finish(netlink_request& request, std::uint16_t type, std::uint16_t flags,
            std::uint32_t sequence)
{
    // This must come after every `add_attribute` call, since `nlmsg_len` is taken from the final
    // `request.length`. A port id of 0 addresses the kernel.
    const nlmsghdr header{static_cast<std::uint32_t>(request.length), type, flags, sequence, 0};
    std::memcpy(request.buffer.data(), &header, sizeof header);
}

netlink_request route_request(const probe_flow& flow, bool fib_match)
{
    rtmsg route{};
    route.rtm_family = AF_INET6;
    // A prefix length of 128 asks for the route to exactly this address. The source prefix is 128
    // only when a source address is sent.
    route.rtm_dst_len = 128;
    route.rtm_src_len = flow.bound_interface ? 0 : 128;
    // With `RTM_F_FIB_MATCH`, the kernel returns the matching routing table entry, including
    // metrics and all its next hops, rather than the result of resolving the route. Sequence 1
    // marks this form and 2 the other.
    route.rtm_flags = fib_match ? RTM_F_FIB_MATCH : 0;
    netlink_request request = request_with(route);
    add_attribute(request, RTA_DST, &flow.peer.sin6_addr, 16);
    // The kernel keeps to the asked interface only when no source is given,
    // as it does for a socket bound to a device (a VRF's, say). A zone keeps
    // a link-local peer to its interface either way.
    if (flow.bound_interface) {
        add_attribute(request, RTA_OIF, &*flow.bound_interface, sizeof(std::uint32_t));
    } else {
        add_attribute(request, RTA_SRC, &flow.local.sin6_addr, 16);
        if (flow.peer.sin6_scope_id != 0) {
            const std::uint32_t oif = flow.peer.sin6_scope_id;
            add_attribute(request, RTA_OIF, &oif, sizeof oif);
        }
    }
    if (flow.mark) {
        add_attribute(request, RTA_MARK, &*flow.mark, sizeof(std::uint32_t));
    }
    // Policy rules may choose a table by protocol and ports.
    add_attribute(request, RTA_IP_PROTO, &flow.protocol, sizeof flow.protocol);
    if (flow.ports) {
        add_attribute(request, RTA_SPORT, &flow.local.sin6_port, sizeof flow.local.sin6_port);
        add_attribute(request, RTA_DPORT, &flow.peer.sin6_port, sizeof flow.peer.sin6_port);
    }
    finish(request, RTM_GETROUTE, NLM_F_REQUEST, fib_match ? 1U : 2U);
    return request;
}

netlink_request underlay_request(const tunnel_remote& remote)
{
    // The prefix length is the whole address: 32 bits for IPv4, 128 for IPv6. No source, mark or
    // interface is given, so the kernel's plain lookup for the remote is asked.
    const std::size_t length = remote.family == AF_INET6 ? 16 : 4;
    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(remote.family);
    route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    netlink_request request = request_with(route);
    add_attribute(request, RTA_DST, remote.address.data(), length);
    finish(request, RTM_GETROUTE, NLM_F_REQUEST, 4);
    return request;
}

netlink_request link_request(std::uint32_t interface)
{
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    // The index alone picks the device. No attributes follow the fixed header.
    link.ifi_index = static_cast<int>(interface);
    netlink_request request = request_with(link);
    finish(request, RTM_GETLINK, NLM_F_REQUEST, 3);
    return request;
}

netlink_request ports_request(std::uint32_t master)
{
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    netlink_request request = request_with(link);
    // The kernel lists only the devices of this master.
    add_attribute(request, IFLA_MASTER, &master, sizeof master);
    // `NLM_F_DUMP` makes the kernel answer with a series of messages across datagrams rather than
    // one reply. `ask_ports` reads them with `links_from_dump`.
    finish(request, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 6);
    return request;
}

std::optional<route_answer> route_from_reply(bytes reply)
{
    const auto attributes = reply_attributes(reply, RTM_NEWROUTE, sizeof(rtmsg));
    if (!attributes) {
        return std::nullopt;
    }
    route_answer answer;
    if (const auto metrics = find_attribute(*attributes, RTA_METRICS)) {
        // The MTU sits inside the nested `RTA_METRICS` attribute as `RTAX_MTU`. A route with no
        // metrics, or a metric of 0, leaves `mtu` empty.
        answer.mtu = positive_u32(find_attribute(*metrics, RTAX_MTU));
    }
    if (const auto oif = find_attribute(*attributes, RTA_OIF); oif && oif->size() >= 4) {
        answer.interface = read_as<std::uint32_t>(*oif);
    }
    // Any encapsulation type marks the route as one that wraps what it carries; which type is not
    // kept.
    answer.encapsulates = find_attribute(*attributes, RTA_ENCAP_TYPE).has_value();
    // Only a 16-byte IPv6 gateway is kept; any other size leaves `gateway` empty.
    if (const auto gateway = find_attribute(*attributes, RTA_GATEWAY);
        gateway && gateway->size() == 16) {
        answer.gateway.emplace();
        std::copy(gateway->begin(), gateway->end(), answer.gateway->begin());
    }
    return answer;
}

namespace {

// Kinds of device that put this host's own headers around what they carry,
// and the underlays that may carry them. Those that encrypt (IPsec,
// WireGuard) have none: no error about them can show the probe.
struct tunnel_kind {
    std::string_view name;
    std::uint8_t underlay;
};
constexpr std::uint8_t either = underlay_ipv4 | underlay_ipv6;
// The second field is the set of underlays each kind may use. Where it is 0, as for the encrypting
// kinds, no underlay error can show the probe.
constexpr tunnel_kind tunnel_kinds[] = {{"vxlan", either},
                                        {"geneve", either},
                                        {"bareudp", either},
                                        {"gre", underlay_ipv4},
                                        {"gretap", underlay_ipv4},
                                        {"ip6gre", underlay_ipv6},
                                        {"ip6gretap", underlay_ipv6},
                                        {"erspan", underlay_ipv4},
                                        {"ip6erspan", underlay_ipv6},
                                        {"ipip", underlay_ipv4},
                                        {"sit", underlay_ipv4},
                                        {"ip6tnl", underlay_ipv6},
                                        {"l2tpeth", either},
                                        {"vti", 0},
                                        {"vti6", 0},
                                        {"xfrm", 0},
                                        {"wireguard", 0}};

// Kinds of device stacked on another, whose frames that device carries.
constexpr std::string_view stacked_kinds[] = {"vlan", "macvlan", "macvtap", "ipvlan", "ipvtap"};

std::string_view kind_of(std::optional<bytes> info)
{
    const auto kind = info ? find_attribute(*info, IFLA_INFO_KIND) : std::nullopt;
    if (!kind) {
        return {};
    }
    // The kind stops at its first NUL, or at the payload's end when there is none. A payload
    // "vxlan\0" gives "vxlan".
    return {reinterpret_cast<const char*>(kind->data()),
            static_cast<std::size_t>(std::find(kind->begin(), kind->end(), 0) - kind->begin())};
}

bool all_zero(std::span<const std::uint8_t> address)
{
    return std::all_of(address.begin(), address.end(), [](auto b) { return b == 0; });
}

// A unicast remote from an attribute of 16 (IPv6) or 4 (IPv4) bytes.
std::optional<tunnel_remote> unicast_remote(std::optional<bytes> address)
{
    tunnel_remote remote;
    if (!address || (address->size() != 16 && address->size() != 4)) {
        return std::nullopt;
    }
    remote.family = address->size() == 16 ? AF_INET6 : AF_INET;
    std::copy(address->begin(), address->end(), remote.address.begin());
    // IPv6 multicast begins with 0xff. For IPv4, a first octet of 224 or more is also turned away,
    // which covers multicast and the range above it.
    const bool group =
        remote.family == AF_INET6 ? remote.address[0] == 0xff : remote.address[0] >= 224;
    if (group || all_zero(remote.address)) {
        return std::nullopt;
    }
    return remote;
}

// The fixed unicast remote of a VXLAN or GENEVE device's link information.
std::optional<tunnel_remote> tunnel_of(std::optional<bytes> info)
{
    const auto data = info ? find_attribute(*info, IFLA_INFO_DATA) : std::nullopt;
    if (!data) {
        return std::nullopt;
    }
    const std::string_view name = kind_of(info);
    std::uint16_t six = 0;
    std::uint16_t four = 0;
    // VXLAN keeps even a unicast remote in its group attributes, while GENEVE has remote
    // attributes of its own. No other kind has a fixed remote here.
    if (name == "vxlan") {
        six = IFLA_VXLAN_GROUP6;
        four = IFLA_VXLAN_GROUP;
    } else if (name == "geneve") {
        six = IFLA_GENEVE_REMOTE6;
        four = IFLA_GENEVE_REMOTE;
    } else {
        return std::nullopt;
    }
    // A multicast group has no one remote.
    const auto six_address = find_attribute(*data, six);
    // A 16-byte IPv6 attribute settles the matter on its own: if it is multicast, the IPv4
    // attribute is not consulted.
    if (six_address && six_address->size() == 16) {
        return unicast_remote(six_address);
    }
    const auto four_address = find_attribute(*data, four);
    return four_address && four_address->size() == 4 ? unicast_remote(four_address) : std::nullopt;
}

}  // namespace

std::optional<link_answer> link_from_reply(bytes reply)
{
    const auto attributes = reply_attributes(reply, RTM_NEWLINK, sizeof(ifinfomsg));
    if (!attributes) {
        return std::nullopt;
    }
    link_answer answer;
    answer.device_mtu = positive_u32(find_attribute(*attributes, IFLA_MTU));
    const auto families = find_attribute(*attributes, IFLA_AF_SPEC);
    const auto inet6 = families ? find_attribute(*families, AF_INET6) : std::nullopt;
    const auto conf = inet6 ? find_attribute(*inet6, IFLA_INET6_CONF) : std::nullopt;
    // An array of 32-bit settings indexed by DEVCONF_*.
    constexpr std::size_t offset = DEVCONF_MTU6 * sizeof(std::int32_t);
    // Settings are 32-bit slots, so `DEVCONF_MTU6` times 4 is the byte offset of the IPv6 MTU. A
    // shorter array leaves `ipv6_mtu` empty.
    if (conf && conf->size() >= offset + sizeof(std::int32_t)) {
        answer.ipv6_mtu = positive_u32(conf->subspan(offset));
    }
    const auto info = find_attribute(*attributes, IFLA_LINKINFO);
    answer.tunnel = tunnel_of(info);
    const std::string_view kind = kind_of(info);
    const auto* tunnel = std::find_if(std::begin(tunnel_kinds), std::end(tunnel_kinds),
                                      [kind](const tunnel_kind& t) { return t.name == kind; });
    if (tunnel != std::end(tunnel_kinds)) {
        answer.own_tunnel = true;
        // A fixed remote's family decides the underlay. Without one, the table's set for the kind
        // stands.
        answer.underlay = answer.tunnel
                              ? (answer.tunnel->family == AF_INET ? underlay_ipv4 : underlay_ipv6)
                              : tunnel->underlay;
    }
    // A VXLAN with no fixed remote picks its remote per destination from its forwarding table.
    // `forwarding_remote` in the route code relies on this flag to ask for that entry.
    answer.forwarding_table = kind == "vxlan" && !answer.tunnel;
    // `reply_attributes` succeeded, so the reply holds the netlink header and a full `ifinfomsg`.
    const auto device = read_as<ifinfomsg>(reply.subspan(NLMSG_HDRLEN));
    const auto index = device.ifi_index;
    // Hardware has a parent device; a virtual device has a kind, but for
    // some (an L2TP pseudowire) the kernel names none.
    answer.unnamed = kind.empty() && (device.ifi_flags & IFF_LOOPBACK) == 0 &&
                     !find_attribute(*attributes, IFLA_PARENT_DEV_NAME);
    answer.master = nonzero_u32(find_attribute(*attributes, IFLA_MASTER));
    // A lower device in another namespace is none of this one's.
    if (std::find(std::begin(stacked_kinds), std::end(stacked_kinds), kind) !=
            std::end(stacked_kinds) &&
        !find_attribute(*attributes, IFLA_LINK_NETNSID)) {
        answer.lower = nonzero_u32(find_attribute(*attributes, IFLA_LINK));
    }
    // A bridge's ports name the bridge's own index as their master.
    if (kind == "bridge" && index > 0) {
        answer.ports_of = static_cast<std::uint32_t>(index);
    } else if (kind == "openvswitch") {
        answer.ports_of = answer.master;
        answer.datapath_port = !answer.master;
    }
    if (const auto name = find_attribute(*attributes, IFLA_IFNAME)) {
        // At most `size() - 1` bytes are copied, so the last byte of `name` is never written here.
        std::copy_n(name->begin(), std::min(name->size(), answer.name.size() - 1),
                    answer.name.begin());
    }
    return answer;
}

std::optional<neighbour_answer> neighbour_from_reply(bytes reply)
{
    const auto attributes = reply_attributes(reply, RTM_NEWNEIGH, sizeof(ndmsg));
    if (!attributes) {
        return std::nullopt;
    }
    neighbour_answer answer;
    // Only a 6-byte link-layer address is kept.
    if (const auto link = find_attribute(*attributes, NDA_LLADDR); link && link->size() == 6) {
        answer.link_address.emplace();
        std::copy(link->begin(), link->end(), answer.link_address->begin());
    }
    answer.remote = unicast_remote(find_attribute(*attributes, NDA_DST));
    return answer;
}

namespace {

netlink_request neighbour_query(std::uint8_t family, std::uint8_t flags, std::uint32_t interface,
                                std::uint16_t type, const void* data, std::size_t length)
{
    ndmsg neighbour{};
    neighbour.ndm_family = family;
    neighbour.ndm_flags = flags;
    neighbour.ndm_ifindex = static_cast<int>(interface);
    netlink_request request = request_with(neighbour);
    add_attribute(request, type, data, length);
    // Every neighbour query, whether for the neighbour cache or for a forwarding entry, uses
    // sequence 5.
    finish(request, RTM_GETNEIGH, NLM_F_REQUEST, 5);
    return request;
}

}  // namespace

netlink_request neighbour_request(std::uint32_t interface,
                                  const std::array<std::uint8_t, 16>& address)
{
    // This looks up the IPv6 neighbour cache entry for `address` on `interface`.
    return neighbour_query(AF_INET6, 0, interface, NDA_DST, address.data(), address.size());
}

netlink_request forwarding_request(std::uint32_t interface,
                                   const std::array<std::uint8_t, 6>& link_address)
{
    // The device's own table, not that of a bridge it may be a port of.
    return neighbour_query(AF_BRIDGE, NTF_SELF, interface, NDA_LLADDR, link_address.data(),
                           link_address.size());
}

bool links_from_dump(bytes datagram, std::uint32_t master, std::span<link_answer> ports,
                     std::size_t& count)
{
    while (datagram.size() >= NLMSG_HDRLEN) {
        const auto header = read_as<nlmsghdr>(datagram);
        // The return value tells `ask_ports` whether to keep reading. `NLMSG_DONE` ends the dump
        // and `NLMSG_ERROR` ends it in failure. A message length that is too short, or longer than
        // the datagram, stops the walk rather than overrun it.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() ||
            header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
            return false;
        }
        // Each message is parsed on its own: `first(nlmsg_len)` keeps `link_from_reply` from
        // reading into the next message.
        const auto port = link_from_reply(datagram.first(header.nlmsg_len));
        // An older kernel lists every device: only this master's count.
        if (port && port->master == master && count < ports.size()) {
            ports[count++] = *port;
        }
        datagram =
            datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    }
    // The whole datagram was read without an end marker, so more datagrams of the dump may follow.
    return true;
}

#endif
