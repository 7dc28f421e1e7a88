// The MTU this host is configured to use towards the target: a route's MTU,
// else the interface's IPv6 MTU (set by an administrator or a Router
// Advertisement), never above the device's, nor above what this host's own
// encapsulation (a VXLAN or GENEVE device's underlay, IPsec) lets through.
// A path MTU that routers reported about the probes themselves never counts.
#pragma once

#include "host/rtnetlink.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>

// The system's own rule; nothing when neither answer names an MTU.
std::optional<std::int32_t> choose_mtu(const route_answer& route, const link_answer& link);

// The largest inner packet a VXLAN or GENEVE device carries whole: what the
// underlay's route to its remote allows (a path MTU the underlay's routers
// reported included, for no local sender hears of it), less the outer IP,
// UDP, tunnel and inner Ethernet headers.
std::optional<std::int32_t> tunnel_mtu(const route_answer& underlay, const link_answer& link,
                                       int family);

// The limit of a probe this host refused for its size, and whether it is
// its own encapsulation's (IPsec), which it tells no router about.
struct refusal {
    std::int32_t mtu = 0;
    bool encapsulated = false;
};

// From the MTU the system named for the refused send (`reported`) and that
// of the route the socket holds (`route_mtu`). Where the system names
// nothing below the size, the refusal came after this host's own
// encapsulation, whose limit is the socket's route's. Checked against the
// learned path MTU, the socket's route is lower than the path only by that
// encapsulation. Otherwise the named MTU is the limit.
std::optional<refusal> refused_limit(std::int32_t size, std::optional<std::int32_t> reported,
                                     std::optional<std::int32_t> route_mtu, bool learned);

// The MTU of the route the connected probe socket holds, as of its last
// send; for IPsec, ESP already taken off. Never above `capped` (where not
// 0), the MTU setup capped its sends at: a raw TCP socket's refusal names no
// MTU, and the system's route for it names none of its ports.
std::optional<std::int32_t> socket_route_mtu(int probe_socket, std::int32_t capped = 0);

// How the probes leave, as setup learned it; where it could not tell
// (`known` false), as widely as they might. `own_tunnel`: through this
// host's own tunnel or a route that encapsulates them, so that what the
// routers beyond say about them may reach the system alone. `underlay`:
// the underlays (underlay_ipv4, underlay_ipv6) whose errors about this
// host's wrapping of a probe may show it. `bridged_tunnel`: by a bridge or
// Open vSwitch datapath of this host's with a tunnel port, which answers a
// probe too big for the tunnel itself, in the target's name. `capped`: the
// MTU the probe socket's sends are checked against besides its route's,
// where setup set one; 0 where it did not.
struct probe_path {
    bool known = false;
    bool own_tunnel = false;
    bool bridged_tunnel = false;
    std::uint8_t underlay = underlay_ipv4 | underlay_ipv6;
    std::int32_t capped = 0;
};

// From the route, the device the probes leave by and the devices below it
// (the one a VLAN, macvlan or ipvlan sits on, or a bridge's ports).
probe_path leaving_by(const route_answer& route, const link_answer& device,
                      std::span<const link_answer> below);

// What a probe socket's own names do not tell of the probes' flow: their
// protocol, whether a route may be chosen by their ports, and where the
// socket is raw (its names carry its protocol) the ports the probes carry,
// in network byte order.
struct flow_ports {
    std::uint8_t protocol = IPPROTO_UDP;
    bool ports = true;
    bool raw = false;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
};

// Caps the probes of the connected probe socket at the configured MTU and
// at its tunnel device's, so that a larger one is refused like one too large
// for the device. Where a query fails, or the system checks sends against
// its settings by itself, nothing changes. Says how the probes leave. The
// route asked for is the probes' flow, their protocol and ports as `ports`
// has them: a policy rule may choose a table by port, though a raw socket's
// own route lookup names no port.
probe_path honour_configured_mtu(int probe_socket, const flow_ports& ports = flow_ports{});
