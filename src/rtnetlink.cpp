/*
 * Builds rtnetlink requests for routes, links and neighbours, sends each over a NETLINK_ROUTE
 * socket, and reads the one reply into plain answer records. Each request is built in a byte
 * vector: a zeroed netlink header and fixed message, then attributes added by add_attribute, and
 * the header written last, once the total length is known. A reply first passes reply_attributes,
 * which checks its type and length and gives back its attribute run. find_attribute then picks out
 * fields, and the same function walks the nested runs (metrics, link info, address families).
 * ask_kernel does one send and one non-blocking receive into a fresh stack buffer, so calls share
 * no state.
 */
#include "rtnetlink.h"

#ifdef __linux__

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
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

// Copies the leading sizeof(T) bytes with memcpy, so headers and payloads need no alignment for T.
// Every caller checks first that the span holds at least that many bytes.
template <typename T> T read_as(bytes data)
{
    T value{};
    std::memcpy(&value, data.data(), sizeof value);
    return value;
}

// A u32 attribute that fits a positive MTU.
std::optional<std::int32_t> positive_u32(std::optional<bytes> payload)
{
    // A payload shorter than four bytes gives nothing. A longer one is read from its first four
    // bytes.
    if (!payload || payload->size() < sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    const auto value = read_as<std::uint32_t>(*payload);
    // Zero, and anything above INT32_MAX, does not fit a positive int32_t MTU. For example, 1500
    // passes, while 0 and 0x80000000 give nothing.
    if (value == 0 || value > 0x7fffffffU) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Stops at the first attribute whose length does not fit.
std::optional<bytes> find_attribute(bytes attributes, std::uint16_t type)
{
    // Each step reads an rtattr header. A length below the header size, or one running past the
    // remaining bytes, ends the walk, so one malformed attribute hides every attribute after it.
    while (attributes.size() >= RTA_LENGTH(0)) {
        const auto header = read_as<rtattr>(attributes);
        if (header.rta_len < RTA_LENGTH(0) || header.rta_len > attributes.size()) {
            break;
        }
        // The mask clears the nested and byte-order flag bits, so an attribute that carries either
        // flag still matches its bare type.
        if ((header.rta_type & NLA_TYPE_MASK) == type) {
            return attributes.subspan(RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
        }
        // Steps over the padded length. The min handles a last attribute whose padding is missing:
        // with rta_len 5 (aligned to 8) and only 6 bytes left, the run becomes empty instead of
        // overrunning.
        attributes =
            attributes.subspan(std::min<std::size_t>(RTA_ALIGN(header.rta_len), attributes.size()));
    }
    return std::nullopt;
}

namespace {

// The attributes of a reply of `type` whose fixed header is `fixed` bytes.
std::optional<bytes> reply_attributes(bytes reply, std::uint16_t type, std::size_t fixed)
{
    // Only the first message counts: nlmsg_len bounds the attributes, and any bytes after it are
    // ignored.
    if (reply.size() < NLMSG_HDRLEN) {
        return std::nullopt;
    }
    const auto header = read_as<nlmsghdr>(reply);
    // Attributes start after the netlink header and the padded fixed message. For an rtmsg that is
    // 16 + 12 = 28 bytes.
    const std::size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(fixed);
    // An NLMSG_ERROR reply fails the type check, so a request the kernel refuses yields nothing
    // rather than an error code.
    if (header.nlmsg_type != type || header.nlmsg_len > reply.size() || header.nlmsg_len < start) {
        return std::nullopt;
    }
    return reply.subspan(start, header.nlmsg_len - start);
}

// Grows the request by the padded attribute size, so the next attribute starts on a 4-byte
// boundary. resize fills the padding with zeros. A 1-byte protocol, for example, records rta_len 5
// but takes 8 bytes of room.
void add_attribute(std::vector<std::uint8_t>& request, std::uint16_t type, const void* data,
                   std::size_t length)
{
    const std::size_t used = request.size();
    request.resize(used + RTA_SPACE(length));
    const rtattr header{static_cast<unsigned short>(RTA_LENGTH(length)), type};
    std::memcpy(request.data() + used, &header, sizeof header);
    std::memcpy(request.data() + used + RTA_LENGTH(0), data, length);
}

}  // namespace

// With no bound interface, the source length of 128 plus RTA_SRC ask for the route from exactly
// the local address. With a bound interface, neither the source nor its length is sent.
std::vector<std::uint8_t> route_request(const probe_flow& flow, bool fib_match)
{
    // Zero-filled room for the netlink header and the rtmsg. The header is written over its part
    // last, once the length is known.
    std::vector<std::uint8_t> request(NLMSG_LENGTH(sizeof(rtmsg)), 0);
    rtmsg route{};
    route.rtm_family = AF_INET6;
    route.rtm_dst_len = 128;
    route.rtm_src_len = flow.bound_interface ? 0 : 128;
    route.rtm_flags = fib_match ? RTM_F_FIB_MATCH : 0;
    std::memcpy(request.data() + NLMSG_HDRLEN, &route, sizeof route);
    add_attribute(request, RTA_DST, &flow.peer.sin6_addr, 16);
    // The kernel keeps to the asked interface only when no source is given,
    // as it does for a socket bound to a device (a VRF's, say). A zone keeps
    // a link-local peer to its interface either way.
    if (flow.bound_interface) {
        add_attribute(request, RTA_OIF, &*flow.bound_interface, sizeof(std::uint32_t));
    } else {
        add_attribute(request, RTA_SRC, &flow.local.sin6_addr, 16);
        // A nonzero scope id is the peer's zone, and it is passed as the output interface.
        if (flow.peer.sin6_scope_id != 0) {
            const std::uint32_t oif = flow.peer.sin6_scope_id;
            add_attribute(request, RTA_OIF, &oif, sizeof oif);
        }
    }
    if (flow.mark) {
        add_attribute(request, RTA_MARK, &*flow.mark, sizeof(std::uint32_t));
    }
    // Policy rules may choose a table by protocol and ports.
    const std::uint8_t protocol = IPPROTO_UDP;
    add_attribute(request, RTA_IP_PROTO, &protocol, sizeof protocol);
    // The ports are copied in network byte order straight from the sockaddr_in6 fields, with no
    // conversion.
    add_attribute(request, RTA_SPORT, &flow.local.sin6_port, sizeof flow.local.sin6_port);
    add_attribute(request, RTA_DPORT, &flow.peer.sin6_port, sizeof flow.peer.sin6_port);
    // The header is written only now, so nlmsg_len covers every attribute. Each request kind has
    // its own sequence number (1 to 5 across this file), and no reply's sequence number is
    // checked.
    const nlmsghdr header{static_cast<std::uint32_t>(request.size()), RTM_GETROUTE, NLM_F_REQUEST,
                          fib_match ? 1U : 2U, 0};
    std::memcpy(request.data(), &header, sizeof header);
    return request;
}

std::vector<std::uint8_t> underlay_request(const tunnel_remote& remote)
{
    std::vector<std::uint8_t> request(NLMSG_LENGTH(sizeof(rtmsg)), 0);
    // The family sets the address width: an AF_INET remote sends its first 4 bytes with a /32
    // destination, an IPv6 one all 16 bytes with /128. No source, interface or flags are sent, so
    // the kernel resolves the route its own traffic would use.
    const std::size_t length = remote.family == AF_INET6 ? 16 : 4;
    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(remote.family);
    route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    std::memcpy(request.data() + NLMSG_HDRLEN, &route, sizeof route);
    add_attribute(request, RTA_DST, remote.address.data(), length);
    const nlmsghdr header{static_cast<std::uint32_t>(request.size()), RTM_GETROUTE, NLM_F_REQUEST,
                          4, 0};
    std::memcpy(request.data(), &header, sizeof header);
    return request;
}

// Each field is set only when its attribute is present and well formed; the rest keep their
// defaults. An answer with no field set therefore still means the kernel returned a route.
std::optional<route_answer> route_from_reply(bytes reply)
{
    const auto attributes = reply_attributes(reply, RTM_NEWROUTE, sizeof(rtmsg));
    if (!attributes) {
        return std::nullopt;
    }
    route_answer answer;
    if (const auto metrics = find_attribute(*attributes, RTA_METRICS)) {
        // The MTU is nested as RTAX_MTU inside RTA_METRICS. A route without metrics, or with a
        // zero MTU, leaves mtu empty.
        answer.mtu = positive_u32(find_attribute(*metrics, RTAX_MTU));
    }
    if (const auto oif = find_attribute(*attributes, RTA_OIF); oif && oif->size() >= 4) {
        answer.interface = read_as<std::uint32_t>(*oif);
    }
    // Set whenever RTA_ENCAP_TYPE is present, whatever its value.
    answer.encapsulates = find_attribute(*attributes, RTA_ENCAP_TYPE).has_value();
    // Only a 16-byte gateway is kept. A gateway attribute of any other size leaves gateway empty.
    if (const auto gateway = find_attribute(*attributes, RTA_GATEWAY);
        gateway && gateway->size() == 16) {
        answer.gateway.emplace();
        std::copy(gateway->begin(), gateway->end(), answer.gateway->begin());
    }
    return answer;
}

namespace {

// Kinds of device that put this host's own headers around what they carry.
constexpr std::string_view tunnel_kinds[] = {
    "vxlan",     "geneve", "bareudp",   "gre",  "gretap",   "ip6gre",
    "ip6gretap", "erspan", "ip6erspan", "ipip", "sit",      "ip6tnl",
    "l2tpeth",   "vti",    "vti6",      "xfrm", "wireguard"};

// Cuts the kind at its first NUL, or keeps all its bytes if there is none. The result is empty
// when the link info or the kind is missing, and empty matches no tunnel kind. The view points
// into the reply buffer and is valid only while that buffer lives.
std::string_view kind_of(std::optional<bytes> info)
{
    const auto kind = info ? find_attribute(*info, IFLA_INFO_KIND) : std::nullopt;
    if (!kind) {
        return {};
    }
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
    // Any size other than 16 or 4 bytes gives nothing.
    if (!address || (address->size() != 16 && address->size() != 4)) {
        return std::nullopt;
    }
    remote.family = address->size() == 16 ? AF_INET6 : AF_INET;
    std::copy(address->begin(), address->end(), remote.address.begin());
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
    // Each device kind keeps its remote under its own pair of attributes. Any kind other than
    // these two gives no remote.
    const std::string_view name = kind_of(info);
    std::uint16_t six = 0;
    std::uint16_t four = 0;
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
    // A well-sized IPv6 attribute decides alone: if it is multicast or all zeros, the IPv4
    // attribute is never tried.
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
    // The device MTU comes from IFLA_MTU. The IPv6 MTU is found three levels down, and a missing
    // level at any point leaves ipv6_mtu empty.
    answer.device_mtu = positive_u32(find_attribute(*attributes, IFLA_MTU));
    const auto families = find_attribute(*attributes, IFLA_AF_SPEC);
    const auto inet6 = families ? find_attribute(*families, AF_INET6) : std::nullopt;
    const auto conf = inet6 ? find_attribute(*inet6, IFLA_INET6_CONF) : std::nullopt;
    // An array of 32-bit settings indexed by DEVCONF_*.
    constexpr std::size_t offset = DEVCONF_MTU6 * sizeof(std::int32_t);
    // A settings array too short to reach the MTU entry leaves ipv6_mtu empty. A negative setting
    // fails positive_u32 as a huge unsigned value.
    if (conf && conf->size() >= offset + sizeof(std::int32_t)) {
        answer.ipv6_mtu = positive_u32(conf->subspan(offset));
    }
    const auto info = find_attribute(*attributes, IFLA_LINKINFO);
    answer.tunnel = tunnel_of(info);
    const std::string_view kind = kind_of(info);
    // Decided by the kind name alone, so any vxlan counts, with or without a fixed remote.
    answer.own_tunnel =
        std::find(std::begin(tunnel_kinds), std::end(tunnel_kinds), kind) != std::end(tunnel_kinds);
    // True only for a vxlan whose remote attributes gave no unicast address, so its peers must
    // come from forwarding entries.
    answer.forwarding_table = kind == "vxlan" && !answer.tunnel;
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
    // In a VXLAN forwarding entry, NDA_DST is the remote it sends to. A multicast or all-zero
    // destination leaves remote empty.
    answer.remote = unicast_remote(find_attribute(*attributes, NDA_DST));
    return answer;
}

namespace {

// Builds a neighbour lookup keyed by one attribute, in the same way as the route requests: a
// zeroed header and ndmsg, the key, and the header written last.
std::vector<std::uint8_t> neighbour_query(std::uint8_t family, std::uint8_t flags,
                                          std::uint32_t interface, std::uint16_t type,
                                          const void* data, std::size_t length)
{
    std::vector<std::uint8_t> request(NLMSG_LENGTH(sizeof(ndmsg)), 0);
    ndmsg neighbour{};
    neighbour.ndm_family = family;
    neighbour.ndm_flags = flags;
    neighbour.ndm_ifindex = static_cast<int>(interface);
    std::memcpy(request.data() + NLMSG_HDRLEN, &neighbour, sizeof neighbour);
    add_attribute(request, type, data, length);
    const nlmsghdr header{static_cast<std::uint32_t>(request.size()), RTM_GETNEIGH, NLM_F_REQUEST,
                          5, 0};
    std::memcpy(request.data(), &header, sizeof header);
    return request;
}

}  // namespace

std::vector<std::uint8_t> neighbour_request(std::uint32_t interface,
                                            const std::array<std::uint8_t, 16>& address)
{
    return neighbour_query(AF_INET6, 0, interface, NDA_DST, address.data(), address.size());
}

std::vector<std::uint8_t> forwarding_request(std::uint32_t interface,
                                             const std::array<std::uint8_t, 6>& link_address)
{
    // The device's own table, not that of a bridge it may be a port of.
    return neighbour_query(AF_BRIDGE, NTF_SELF, interface, NDA_LLADDR, link_address.data(),
                           link_address.size());
}

// SOCK_CLOEXEC keeps the socket out of any program this process executes. A failure returns
// socket's -1 unchanged.
int open_rtnetlink()
{
    return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
}

namespace {

// A reply longer than this is rejected, through the MSG_TRUNC check in ask_kernel, rather than
// read in part.
constexpr std::size_t reply_buffer_bytes = 16384;

// One request, one reply from the kernel. Returns the reply's length in
// `buffer`, or nothing. The kernel answers before send returns, so the
// receive never waits.
std::optional<std::size_t> ask_kernel(int fd, const void* request, std::size_t length,
                                      std::array<std::uint8_t, reply_buffer_bytes>& buffer)
{
    // A zeroed sockaddr_nl, whose nl_pid is 0, addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(length)) {
        return std::nullopt;
    }
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes recvfrom report the reply's full length even when the buffer is too small,
    // so the size check below catches a cut reply. MSG_DONTWAIT makes a missing reply fail at once
    // with -1.
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // Only a datagram whose sender port id is 0, the kernel's, is accepted.
    if (got <= 0 || static_cast<std::size_t>(got) > buffer.size() || from.nl_pid != 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

}  // namespace

// The route that `request` asks for, or nothing.
std::optional<route_answer> ask_route(int fd, const std::vector<std::uint8_t>& request)
{
    // Each call gets its own zeroed buffer on the stack. The answer holds copies of what it reads,
    // so it outlives the buffer.
    std::array<std::uint8_t, reply_buffer_bytes> reply{};
    const auto length = ask_kernel(fd, request.data(), request.size(), reply);
    return length ? route_from_reply(bytes(reply).first(*length)) : std::nullopt;
}

std::optional<link_answer> ask_link(int fd, std::uint32_t interface)
{
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    // A lookup by index needs no attributes, so this fixed struct is the whole request, and sizeof
    // request is its nlmsg_len. AF_UNSPEC limits the lookup to no single family.
    request.header = {sizeof request, RTM_GETLINK, NLM_F_REQUEST, 3, 0};
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(interface);

    std::array<std::uint8_t, reply_buffer_bytes> reply{};
    const auto length = ask_kernel(fd, &request, sizeof request, reply);
    return length ? link_from_reply(bytes(reply).first(*length)) : std::nullopt;
}

std::optional<neighbour_answer> ask_neighbour(int fd, const std::vector<std::uint8_t>& request)
{
    std::array<std::uint8_t, reply_buffer_bytes> reply{};
    const auto length = ask_kernel(fd, request.data(), request.size(), reply);
    return length ? neighbour_from_reply(bytes(reply).first(*length)) : std::nullopt;
}

#endif
