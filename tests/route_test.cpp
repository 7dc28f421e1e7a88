/*
 * Exercises the host side of path-MTU probing: pure functions that choose an MTU, an inner tunnel
 * MTU, a refused probe's limit and how the probes leave the host are checked against tables, and
 * on Linux the netlink parsers and request builders are checked against hand-built messages. The
 * helpers attribute, u32, join and reply assemble byte-exact netlink replies: a header, a zeroed
 * fixed part, then 4-byte-aligned attributes, which the parsers read back. Built requests are read
 * the other way, with payload and find_attribute searching their attributes after the fixed part.
 * Each table loop tags every failing expectation with its case name.
 */
#include "host/ovs_datapath.h"
#include "host/route.h"
#include "host/rtnetlink.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/neighbour.h>
#include <linux/genetlink.h>
#endif

namespace {

// Lets the table rows write an absent optional in place of a number, since
// std::optional<std::int32_t> takes both.
constexpr auto none = std::nullopt;

// The table shows the route's MTU winning over the interface's IPv6 setting, even a narrower one
// (1450 over 1300), both clamped to the device MTU when known (route 9000 on a 1500 device gives
// 1500); a route MTU stands alone when the device is unknown, and a device MTU by itself chooses
// nothing.
TEST(ChooseMtu, RouteElseInterfaceNeverAboveDevice)
{
    // One row per rule; each optional field may be none to stand for a value the system did not
    // report.
    const struct {
        const char* name;
        std::optional<std::int32_t> route, ipv6, device, chosen;
    } cases[] = {
        {"route mtu", 1400, 1500, 1500, 1400},
        {"route mtu over a narrower interface setting", 1450, 1300, 1500, 1450},
        {"interface setting", none, 1400, 1500, 1400},
        {"nothing set below the device", none, 1500, 1500, 1500},
        {"route above the device", 9000, 1500, 1500, 1500},
        {"interface above the device", none, 9000, 1500, 1500},
        {"device unknown", 1400, none, none, 1400},
        {"nothing known", none, none, 1500, none},
    };
    for (const auto& c : cases) {
        // The route argument pairs the MTU with 7 and the link argument orders device MTU, IPv6
        // MTU, then none; only the chosen value is compared.
        EXPECT_EQ(choose_mtu({c.route, 7}, {c.device, c.ipv6, none}), c.chosen) << c.name;
    }
}

// The inner packet a tunnel carries: the underlay's route, learned MTU
// included, else its interface, less 70 bytes over IPv6 and 50 over IPv4.
TEST(TunnelMtu, UnderlayLessEncapsulation)
{
    // Worked rows: 1400 - 70 = 1330 over IPv6, 1400 - 50 = 1350 over IPv4, the interface's 1500 -
    // 70 = 1430; over IPv4 the IPv6 setting of 1280 is passed over for the device's 1500 - 50 =
    // 1450, and a route of 70 over IPv6 leaves no room, so none.
    const struct {
        const char* name;
        std::optional<std::int32_t> route, ipv6, device;
        int family;
        std::optional<std::int32_t> inner;
    } cases[] = {
        {"learned on the underlay", 1400, 9000, 9000, AF_INET6, 1330},
        {"over IPv4", 1400, none, 9000, AF_INET, 1350},
        {"the underlay's interface", none, 1500, 9000, AF_INET6, 1430},
        {"IPv4 knows no IPv6 mtu", none, 1280, 1500, AF_INET, 1450},
        {"nothing known", none, none, none, AF_INET6, none},
        {"no room for the headers", 70, none, none, AF_INET6, none},
    };
    for (const auto& c : cases) {
        // The family argument picks the overhead; the rows set the route to a value or none for
        // each family.
        EXPECT_EQ(tunnel_mtu({c.route, 2}, {c.device, c.ipv6, none}, c.family), c.inner) << c.name;
    }
}

// A refused probe's limit: the MTU the system named, unless it names none
// below the size or the socket's route is lower when checked against the
// learned path MTU; both of those are this host's own encapsulation.
TEST(RefusedLimit, NamedElseTheSocketsRoute)
{
    // Rows show the ranking: a named 1400 below the 1500 size wins over a lower unlearned route;
    // with a learned path MTU a lower route (1366 under 1400) wins and is marked encapsulated;
    // with nothing named, or the device's own 1500 named, the route's 1466 is taken as
    // encapsulated.
    const struct {
        const char* name;
        std::optional<std::int32_t> reported, route;
        bool learned;
        std::optional<std::int32_t> mtu;
        bool encapsulated;
    } cases[] = {
        {"a narrow link", 1400, 1300, false, 1400, false},
        {"the learned mtu", 1330, 1330, true, 1330, false},
        {"ESP beyond the learned path", 1400, 1366, true, 1366, true},
        {"refused after ESP, nothing named", none, 1466, false, 1466, true},
        {"refused after ESP, the device named", 1500, 1466, false, 1466, true},
        {"nothing known", none, none, false, none, false},
        {"only the named mtu", 1400, none, true, 1400, false},
    };
    for (const auto& c : cases) {
        // 1500 is the size of the refused probe; a reported value equal to it counts as naming
        // nothing below the size.
        const auto limit = refused_limit(1500, c.reported, c.route, c.learned);
        ASSERT_EQ(limit.has_value(), c.mtu.has_value()) << c.name;
        if (limit) {
            EXPECT_EQ(limit->mtu, *c.mtu) << c.name;
            EXPECT_EQ(limit->encapsulated, c.encapsulated) << c.name;
        }
    }
}

#ifdef __linux__

// A netlink attribute as the kernel writes it; a nested one carries others.
std::vector<std::uint8_t> attribute(std::uint16_t type, const std::vector<std::uint8_t>& payload)
{
    // RTA_SPACE pads the attribute to 4-byte alignment so the next one starts aligned: a 2-byte
    // payload takes 8 bytes while its header says 6.
    std::vector<std::uint8_t> out(RTA_SPACE(payload.size()), 0);
    // The header's length is RTA_LENGTH, which counts the 4-byte header and the payload but not
    // the padding.
    const rtattr header{static_cast<unsigned short>(RTA_LENGTH(payload.size())), type};
    std::memcpy(out.data(), &header, sizeof header);
    // The payload starts right after the header; the padding bytes stay zero from the vector's
    // initial fill.
    std::memcpy(out.data() + RTA_LENGTH(0), payload.data(), payload.size());
    return out;
}

// Copies in host byte order, as netlink carries 32-bit attribute values.
std::vector<std::uint8_t> u32(std::uint32_t value)
{
    std::vector<std::uint8_t> out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// Plain concatenation; because each attribute is already padded, the joined bytes keep every
// attribute aligned.
std::vector<std::uint8_t> join(const std::vector<std::vector<std::uint8_t>>& parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// `fixed` is the size of the message's own struct (rtmsg, ifinfomsg, ndmsg, nlmsgerr or a generic
// netlink header), left zero so tests can patch fields afterwards.
std::vector<std::uint8_t> reply(std::uint16_t type, std::size_t fixed,
                                const std::vector<std::uint8_t>& attributes)
{
    std::vector<std::uint8_t> out(NLMSG_LENGTH(fixed), 0);
    out.insert(out.end(), attributes.begin(), attributes.end());
    // The length covers header, fixed part and attributes; flags 0, sequence 1 and port 0 follow
    // in nlmsghdr's field order.
    const nlmsghdr header{static_cast<std::uint32_t>(out.size()), type, 0, 1, 0};
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

TEST(RouteFromReply, MtuMetricAndInterface)
{
    // A nested RTA_METRICS holding a hop limit and an MTU, so the parser must find RTAX_MTU among
    // other metrics.
    const auto metrics = attribute(
        RTA_METRICS, join({attribute(RTAX_HOPLIMIT, u32(64)), attribute(RTAX_MTU, u32(1400))}));
    const auto oif = attribute(RTA_OIF, u32(3));
    auto cut = reply(RTM_NEWROUTE, sizeof(rtmsg), join({oif, metrics}));
    // Dropping 4 bytes leaves the header claiming more than the buffer holds, and the case expects
    // the whole reply to go unread.
    cut.resize(cut.size() - 4);
    // An MTU whose length runs past the metrics that hold it, into the next
    // attribute.
    std::vector<std::uint8_t> overlong(4);
    // Claims 8 bytes while the metrics attribute holds only its 4-byte header.
    const rtattr mtu_header{8, RTAX_MTU};
    std::memcpy(overlong.data(), &mtu_header, 4);
    // The following RTA_OIF carries 1400, and the row expects it read as the interface while no
    // MTU is taken from the metrics.
    const auto overrun =
        reply(RTM_NEWROUTE, sizeof(rtmsg),
              join({attribute(RTA_METRICS, overlong), attribute(RTA_OIF, u32(1400))}));
    // Two next hops and no RTA_OIF: the route in use names the interface.
    const std::vector<std::uint8_t> hop = {8, 0, 0, 0, 3, 0, 0, 0};
    // The expectations show the MTU still read from the metrics after the multipath attribute, and
    // no interface taken from either next hop.
    const auto multipath = reply(RTM_NEWROUTE, sizeof(rtmsg),
                                 join({attribute(RTA_MULTIPATH, join({hop, hop})), metrics}));
    // `read` says whether route_from_reply returns anything; the MTU and interface are checked
    // only when it does.
    const struct {
        const char* name;
        std::vector<std::uint8_t> reply;
        std::optional<std::int32_t> mtu;
        std::optional<std::uint32_t> interface;
        bool read;
    } cases[] = {
        {"both", reply(RTM_NEWROUTE, sizeof(rtmsg), join({oif, metrics})), 1400, 3, true},
        {"no metrics", reply(RTM_NEWROUTE, sizeof(rtmsg), oif), none, 3, true},
        {"mtu 0",
         reply(RTM_NEWROUTE, sizeof(rtmsg), attribute(RTA_METRICS, attribute(RTAX_MTU, u32(0)))),
         none, none, true},
        {"an error, not a route", reply(NLMSG_ERROR, sizeof(nlmsgerr), {}), none, none, false},
        {"cut short", cut, none, none, false},
        {"mtu runs past its metrics", overrun, none, 1400, true},
        {"multipath", multipath, 1400, none, true},
        {"empty", {}, none, none, false},
    };
    // Rows show an MTU of 0 treated as absent, an NLMSG_ERROR or empty buffer refused, and a route
    // without metrics keeping its interface.
    for (const auto& c : cases) {
        const auto answer = route_from_reply(c.reply);
        ASSERT_EQ(answer.has_value(), c.read) << c.name;
        if (answer) {
            EXPECT_EQ(answer->mtu, c.mtu) << c.name;
            EXPECT_EQ(answer->interface, c.interface) << c.name;
        }
    }
    // A route that puts this host's own headers on (segment routing), by a
    // gateway.
    std::vector<std::uint8_t> gateway(16, 0);
    // A 16-byte gateway address, compared byte for byte with what the parser keeps.
    gateway[0] = 0xfe;
    gateway[15] = 1;
    // An RTA_ENCAP_TYPE attribute alone, with no encapsulation details, is enough for the
    // expectations below to mark the route as encapsulating.
    const auto srv6 = route_from_reply(
        reply(RTM_NEWROUTE, sizeof(rtmsg),
              join({oif, attribute(RTA_ENCAP_TYPE, {5, 0}), attribute(RTA_GATEWAY, gateway)})));
    ASSERT_TRUE(srv6);
    EXPECT_TRUE(srv6->encapsulates);
    EXPECT_TRUE(srv6->gateway &&
                std::equal(gateway.begin(), gateway.end(), srv6->gateway->begin()));
    // Only RTA_OIF: the expectation needs both encapsulates false and no gateway.
    const auto plain = route_from_reply(reply(RTM_NEWROUTE, sizeof(rtmsg), oif));
    EXPECT_FALSE(plain->encapsulates || plain->gateway);
}

// Skips the netlink header and rtmsg to search a route request's attributes, copying the payload
// out so results compare as optional vectors.
std::optional<std::vector<std::uint8_t>> payload(std::span<const std::uint8_t> request,
                                                 std::uint16_t type)
{
    // Assumes the request holds at least a header and rtmsg; find_attribute is searched over the
    // remainder.
    const auto found = find_attribute(request.subspan(NLMSG_LENGTH(sizeof(rtmsg))), type);
    return found ? std::optional(std::vector<std::uint8_t>(found->begin(), found->end()))
                 : std::nullopt;
}

// Raw bytes of a field as stored, so port and address comparisons keep network byte order.
std::vector<std::uint8_t> bytes_of(const void* data, std::size_t length)
{
    const auto* start = static_cast<const std::uint8_t*>(data);
    return {start, start + length};
}

// The request describes the probes' flow as the kernel routes it: UDP and
// both ports always; a bound device pins the interface, which the kernel
// does only without a source; a zone keeps a link-local peer on its link.
TEST(RouteRequest, AsksAboutTheProbesOwnFlow)
{
    // Rows show the source sent (RTA_SRC and a 128-bit rtm_src_len) only without a bound device;
    // RTA_OIF taken from the bound device, else from a nonzero zone (7 beats zone 5), else absent;
    // and a mark passed through as RTA_MARK.
    const struct {
        const char* name;
        std::uint32_t zone;
        std::optional<std::uint32_t> bound, mark;
        bool fib_match;
        std::optional<std::uint32_t> oif;
        bool source;
    } cases[] = {
        {"plain", 0, none, none, false, none, true},
        {"configured route", 0, none, none, true, none, true},
        {"link-local peer's zone", 5, none, none, false, 5, true},
        {"bound device", 0, 7, none, false, 7, false},
        {"bound device and a zone", 5, 7, none, true, 7, false},
        {"mark", 0, none, 0x2a, false, none, true},
    };
    for (const auto& c : cases) {
        probe_flow flow;
        // Only these bytes and ports are set; the rest of each address stays zero, and they are
        // read back below.
        flow.local.sin6_addr.s6_addr[0] = 0x20;
        flow.local.sin6_port = htons(40001);
        flow.peer.sin6_addr.s6_addr[15] = 2;
        flow.peer.sin6_port = htons(33000);
        flow.peer.sin6_scope_id = c.zone;
        flow.bound_interface = c.bound;
        flow.mark = c.mark;
        // fib_match is passed straight through as the request flag, checked below against
        // RTM_F_FIB_MATCH.
        const auto request = route_request(flow, c.fib_match);

        nlmsghdr header{};
        std::memcpy(&header, request.data(), sizeof header);
        // The header's length must match the buffer exactly, or the kernel would read a different
        // message.
        EXPECT_EQ(header.nlmsg_len, request.size()) << c.name;
        EXPECT_EQ(header.nlmsg_type, RTM_GETROUTE) << c.name;
        rtmsg route{};
        std::memcpy(&route, request.data() + NLMSG_HDRLEN, sizeof route);
        EXPECT_EQ((route.rtm_flags & RTM_F_FIB_MATCH) != 0, c.fib_match) << c.name;
        // A full 128-bit prefix when the source is sent, 0 when it is left out.
        EXPECT_EQ(route.rtm_src_len, c.source ? 128 : 0) << c.name;

        EXPECT_EQ(payload(request, RTA_DST), bytes_of(&flow.peer.sin6_addr, 16)) << c.name;
        EXPECT_EQ(payload(request, RTA_SRC).has_value(), c.source) << c.name;
        // A present interface is expected as a native-order u32, the same encoding u32 builds.
        EXPECT_EQ(payload(request, RTA_OIF), c.oif ? std::optional(u32(*c.oif)) : none) << c.name;
        EXPECT_EQ(payload(request, RTA_MARK), c.mark ? std::optional(u32(*c.mark)) : none)
            << c.name;
        // The protocol travels as a single byte.
        EXPECT_EQ(payload(request, RTA_IP_PROTO), std::vector<std::uint8_t>{IPPROTO_UDP}) << c.name;
        EXPECT_EQ(payload(request, RTA_SPORT), bytes_of(&flow.local.sin6_port, 2)) << c.name;
        EXPECT_EQ(payload(request, RTA_DPORT), bytes_of(&flow.peer.sin6_port, 2)) << c.name;
    }
}

TEST(LinkFromReply, DeviceAndIpv6Mtu)
{
    // An array of 32-bit values indexed by DEVCONF_*, made exactly long enough to hold the
    // DEVCONF_MTU6 entry at its index.
    std::vector<std::uint8_t> conf((DEVCONF_MTU6 + 1) * 4, 0);
    const std::uint32_t mtu6 = 1400;
    std::memcpy(&conf[DEVCONF_MTU6 * 4], &mtu6, 4);
    // An AF_INET entry precedes the IPv6 one, so the parser must skip other families inside
    // IFLA_AF_SPEC.
    const auto families = attribute(IFLA_AF_SPEC | NLA_F_NESTED,
                                    join({attribute(AF_INET, {1, 2, 3, 4}),
                                          attribute(AF_INET6, attribute(IFLA_INET6_CONF, conf))}));
    // One entry too short to reach DEVCONF_MTU6; the reply still parses but yields no IPv6 MTU.
    const auto short_conf =
        attribute(IFLA_AF_SPEC,
                  attribute(AF_INET6, attribute(IFLA_INET6_CONF,
                                                std::vector<std::uint8_t>(DEVCONF_MTU6 * 4, 0))));
    const auto device = attribute(IFLA_MTU, u32(1500));
    const auto a = link_from_reply(reply(RTM_NEWLINK, sizeof(ifinfomsg), join({device, families})));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->device_mtu, 1500);
    EXPECT_EQ(a->ipv6_mtu, 1400);
    const auto b =
        link_from_reply(reply(RTM_NEWLINK, sizeof(ifinfomsg), join({device, short_conf})));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ipv6_mtu, none);
    // A reply of the wrong message type is refused even though its attributes look like a link's.
    EXPECT_FALSE(link_from_reply(reply(RTM_NEWROUTE, sizeof(ifinfomsg), device)));
}

std::vector<std::uint8_t> text(const char* s)
{
    // Includes the terminating NUL.
    return {s, s + std::strlen(s) + 1};
}

// A VXLAN or GENEVE device's one fixed unicast remote; nothing for any other
// kind, a group, or a device that finds its peers in its forwarding table.
TEST(LinkFromReply, TunnelRemote)
{
    // Builds a link reply whose nested IFLA_LINKINFO names a kind and whose IFLA_INFO_DATA holds
    // an ID of 42 plus one attribute of the given type; the same type numbers are reused for every
    // kind.
    const auto info = [](const char* kind, std::uint16_t type, std::vector<std::uint8_t> address) {
        return reply(RTM_NEWLINK, sizeof(ifinfomsg),
                     attribute(IFLA_LINKINFO | NLA_F_NESTED,
                               join({attribute(IFLA_INFO_KIND, text(kind)),
                                     attribute(IFLA_INFO_DATA | NLA_F_NESTED,
                                               join({attribute(IFLA_VXLAN_ID, u32(42)),
                                                     attribute(type, address)}))})));
    };
    std::vector<std::uint8_t> six(16, 0);
    six[0] = 0x20;
    six[15] = 2;
    // Only the first byte is set; the row expects this multicast group to give no fixed remote and
    // count as using the forwarding table.
    std::vector<std::uint8_t> group(16, 0);
    group[0] = 0xff;
    const std::vector<std::uint8_t> four = {198, 51, 100, 2};
    const struct {
        const char* name;
        std::vector<std::uint8_t> reply;
        int family;  // 0: no tunnel
        std::vector<std::uint8_t> address;
        // Defaults let rows for a tunnel with a fixed remote leave these two out.
        bool own_tunnel = true;
        bool forwarding_table = false;
    } cases[] = {
        {"vxlan over IPv6", info("vxlan", IFLA_VXLAN_GROUP6, six), AF_INET6, six},
        {"vxlan over IPv4", info("vxlan", IFLA_VXLAN_GROUP, four), AF_INET, four},
        {"geneve over IPv6", info("geneve", IFLA_GENEVE_REMOTE6, six), AF_INET6, six},
        {"geneve over IPv4", info("geneve", IFLA_GENEVE_REMOTE, four), AF_INET, four},
        {"vxlan to a group", info("vxlan", IFLA_VXLAN_GROUP6, group), 0, {}, true, true},
        {"vxlan without a remote", info("vxlan", IFLA_VXLAN_TTL, {64}), 0, {}, true, true},
        {"vxlan remote cut short", info("vxlan", IFLA_VXLAN_GROUP6, four), 0, {}, true, true},
        {"another kind", info("gretap", IFLA_VXLAN_GROUP6, six), 0, {}},
        {"a bridge", info("bridge", IFLA_VXLAN_GROUP6, six), 0, {}, false},
        {"no link information", reply(RTM_NEWLINK, sizeof(ifinfomsg), {}), 0, {}, false},
    };
    // Every kind of device that puts this host's own headers around what it carries.
    for (const char* kind :
         {"vxlan", "geneve", "bareudp", "gre", "gretap", "ip6gre", "ip6gretap", "erspan",
          "ip6erspan", "ipip", "sit", "ip6tnl", "l2tpeth", "vti", "vti6", "xfrm", "wireguard"}) {
        // Every listed kind counts as this host's own tunnel, whatever its data; the dereference
        // assumes each reply parses.
        EXPECT_TRUE(link_from_reply(info(kind, IFLA_VXLAN_TTL, {64}))->own_tunnel) << kind;
    }
    // Rows show a 4-byte address under an IPv6 remote type refused, another tunnel kind giving no
    // remote, and a bridge or a reply without link information not counted as a tunnel.
    for (const auto& c : cases) {
        const auto link = link_from_reply(c.reply);
        ASSERT_TRUE(link) << c.name;
        EXPECT_EQ(link->own_tunnel, c.own_tunnel) << c.name;
        EXPECT_EQ(link->forwarding_table, c.forwarding_table) << c.name;
        ASSERT_EQ(link->tunnel.has_value(), c.family != 0) << c.name;
        if (link->tunnel) {
            EXPECT_EQ(link->tunnel->family, c.family) << c.name;
            EXPECT_TRUE(
                std::equal(c.address.begin(), c.address.end(), link->tunnel->address.begin()))
                << c.name;
        }
    }
    // The underlay's route to it, as the system uses it.
    tunnel_remote remote{AF_INET, {198, 51, 100, 2}};
    // Builds a route request for the tunnel's remote in the underlay's family.
    const auto request = underlay_request(remote);
    rtmsg route{};
    std::memcpy(&route, request.data() + NLMSG_HDRLEN, sizeof route);
    EXPECT_EQ(route.rtm_family, AF_INET);
    // The full 32-bit IPv4 prefix, so the kernel looks up the route to that one host.
    EXPECT_EQ(route.rtm_dst_len, 32);
    // No FIB-match flag, unlike route_request's configured-route case.
    EXPECT_EQ(route.rtm_flags & RTM_F_FIB_MATCH, 0U);
    EXPECT_EQ(payload(request, RTA_DST), four);
}

// What the device the probes leave by says of the devices below it, and
// how the probes leave: a bridge's ports may be tunnels (each such bridge
// answers a too-big probe itself), a VLAN may sit on one.
TEST(LeavingBy, StacksAndBridgesOfThisHostsTunnels)
{
    // Builds and parses a link reply of the given kind with extra attributes; the parsed result is
    // dereferenced, so every call here must parse.
    const auto device = [](const char* kind, std::vector<std::vector<std::uint8_t>> more = {}) {
        more.push_back(attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, text(kind))));
        auto message = reply(RTM_NEWLINK, sizeof(ifinfomsg), join(more));
        const int index = 7;
        // Patches ifi_index to 7 inside the zeroed ifinfomsg, so a bridge's own index can be seen
        // in ports_of.
        std::memcpy(&message[NLMSG_HDRLEN + offsetof(ifinfomsg, ifi_index)], &index, 4);
        return *link_from_reply(message);
    };
    const auto lower = attribute(IFLA_LINK, u32(3));
    const auto master = attribute(IFLA_MASTER, u32(9));
    // A bridge's ports are its own index (7), while an Open vSwitch port's are its master's (9).
    EXPECT_EQ(device("bridge").ports_of, 7U);
    EXPECT_EQ(device("openvswitch", {master}).ports_of, 9U);
    EXPECT_EQ(device("vlan", {lower}).lower, 3U);
    EXPECT_EQ(device("macvlan", {lower}).lower, 3U);
    // A vxlan's IFLA_LINK is not taken as a lower device, unlike a VLAN's or macvlan's.
    EXPECT_EQ(device("vxlan", {lower}).lower, none);
    // IFLA_LINK_NETNSID means IFLA_LINK names a device in another network namespace, and the
    // expectation leaves lower unset.
    EXPECT_EQ(device("vlan", {lower, attribute(IFLA_LINK_NETNSID, u32(1))}).lower, none);

    const link_answer gre = device("gre");
    const link_answer vxlan = device("vxlan");
    const link_answer plain = device("veth");
    // `below` lists the parsed devices under the probes' device; the underlay codes are compared
    // as given.
    const struct {
        const char* name;
        route_answer route;
        link_answer device;
        std::vector<link_answer> below;
        bool own_tunnel;
        bool bridged;
        std::uint8_t underlay;
    } cases[] = {
        {"a device that is none of these", {}, plain, {}, false, false, 0},
        {"a bridge without a tunnel port", {}, device("bridge"), {plain}, false, false, 0},
        {"a bridge with a tunnel port", {}, device("bridge"), {plain, vxlan}, true, true, 3},
        {"an Open vSwitch port", {}, device("openvswitch", {master}), {vxlan}, true, true, 3},
        {"a VLAN on a tunnel", {}, device("vlan", {lower}), {gre}, true, false, 1},
        {"a tunnel", {}, device("ip6gre"), {}, true, false, 2},
        {"an encrypting tunnel", {}, device("wireguard"), {}, true, false, 0},
        {"a route that encapsulates", {.encapsulates = true}, plain, {}, true, false, 3},
        {"a virtual device of no kind", {}, device(""), {}, false, false, 3},
        {"hardware",
         {},
         device("", {attribute(IFLA_PARENT_DEV_NAME, text("0000:01:00.0"))}),
         {},
         false,
         false,
         0},
    };
    for (const auto& c : cases) {
        // Rows show a bridge counted as a bridged tunnel only when some port is a tunnel, a VLAN
        // on a gre counted as a tunnel without bridging, and an encapsulating route counted as a
        // tunnel even on a plain device.
        const probe_path path = leaving_by(c.route, c.device, c.below);
        // Every row gives enough to decide, so `known` is always expected true.
        EXPECT_TRUE(path.known) << c.name;
        EXPECT_EQ(path.own_tunnel, c.own_tunnel) << c.name;
        EXPECT_EQ(path.bridged_tunnel, c.bridged) << c.name;
        EXPECT_EQ(path.underlay, c.underlay) << c.name;
    }
}

// A VXLAN without a fixed remote: the neighbour's link-layer address, then
// the remote of the device's own forwarding entry for it.
TEST(NeighbourFromReply, LinkAddressThenRemote)
{
    const std::vector<std::uint8_t> mac = {2, 0, 0, 0, 0, 7};
    std::vector<std::uint8_t> six(16, 0);
    six[0] = 0x20;
    six[15] = 2;
    const auto answer = [](const std::vector<std::uint8_t>& attributes) {
        return neighbour_from_reply(reply(RTM_NEWNEIGH, sizeof(ndmsg), attributes));
    };
    // A 16-byte destination with a 6-byte link-layer address gives the link address.
    const auto neighbour = answer(join({attribute(NDA_DST, six), attribute(NDA_LLADDR, mac)}));
    ASSERT_TRUE(neighbour && neighbour->link_address);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), neighbour->link_address->begin()));
    // With the 4-byte destination the expectation takes the remote's family as AF_INET.
    const auto entry =
        answer(join({attribute(NDA_LLADDR, mac), attribute(NDA_DST, {198, 51, 100, 2})}));
    ASSERT_TRUE(entry && entry->remote);
    EXPECT_EQ(entry->remote->family, AF_INET);
    // A 16-byte all-zero destination yields no remote.
    EXPECT_FALSE(answer(attribute(NDA_DST, std::vector<std::uint8_t>(16, 0)))->remote);
    // A 3-byte link-layer address is not taken.
    EXPECT_FALSE(answer(attribute(NDA_LLADDR, {2, 0, 0}))->link_address);
    EXPECT_FALSE(neighbour_from_reply(reply(NLMSG_ERROR, sizeof(nlmsgerr), {})));

    // Asks the bridge's own table of device 7; the expectation below finds an NDA_LLADDR attribute
    // even when the second argument is empty.
    const auto request = forwarding_request(7, {});
    ndmsg header{};
    std::memcpy(&header, request.data() + NLMSG_HDRLEN, sizeof header);
    EXPECT_EQ(header.ndm_family, AF_BRIDGE);
    EXPECT_EQ(header.ndm_flags, NTF_SELF);
    EXPECT_EQ(header.ndm_ifindex, 7);
    EXPECT_TRUE(
        find_attribute(std::span(request).subspan(NLMSG_LENGTH(sizeof(ndmsg))), NDA_LLADDR));
}

// An Open vSwitch bridge's own device names no master: Open vSwitch's own
// family says which datapath it is of, asked by the device's name.
TEST(OvsDatapath, AskedByTheInternalPortsName)
{
    // An openvswitch kind marks the device as a datapath port, and IFLA_IFNAME supplies the name
    // used to ask for the datapath.
    const auto internal = link_from_reply(
        reply(RTM_NEWLINK, sizeof(ifinfomsg),
              join({attribute(IFLA_IFNAME, text("br0")),
                    attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, text("openvswitch")))})));
    ASSERT_TRUE(internal);
    EXPECT_TRUE(internal->datapath_port);
    EXPECT_STREQ(internal->name.data(), "br0");

    // The family ID is laid down in host byte order, and family_from_reply is expected to return
    // 31 from it.
    std::vector<std::uint8_t> id(2);
    const std::uint16_t number = 31;  // in the host's byte order
    std::memcpy(id.data(), &number, id.size());
    EXPECT_EQ(
        family_from_reply(reply(GENL_ID_CTRL, GENL_HDRLEN, attribute(CTRL_ATTR_FAMILY_ID, id))),
        31);
    // A reply typed with the given family, a 4-byte datapath index after the generic netlink
    // header, then attribute 1 carrying the name.
    const auto port = [](std::uint16_t family, std::uint32_t datapath) {
        auto message = reply(family, GENL_HDRLEN + 4, attribute(1, text("br0")));
        std::memcpy(&message[NLMSG_HDRLEN + GENL_HDRLEN], &datapath, 4);
        return message;
    };
    EXPECT_EQ(datapath_from_reply(port(31, 3), 31), 3U);
    // A reply from another family (30 against 31) yields nothing.
    EXPECT_EQ(datapath_from_reply(port(30, 3), 31), none);
    // A datapath index of 0 yields nothing.
    EXPECT_EQ(datapath_from_reply(port(31, 0), 31), none);
    EXPECT_EQ(datapath_from_reply(reply(NLMSG_ERROR, sizeof(nlmsgerr), {}), 31), none);

    const auto request = vport_request(31, "br0");
    nlmsghdr header{};
    std::memcpy(&header, request.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_type, 31);
    // The name attribute is looked for after the generic netlink header and the 4-byte index, as
    // the request's fixed part.
    const auto name = find_attribute(std::span(request).subspan(NLMSG_LENGTH(GENL_HDRLEN + 4)), 3);
    ASSERT_TRUE(name);  // OVS_VPORT_ATTR_NAME
    EXPECT_EQ(std::vector<std::uint8_t>(name->begin(), name->end()), text("br0"));
}

#endif

}  // namespace
