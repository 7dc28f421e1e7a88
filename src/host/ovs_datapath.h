// Open vSwitch's kernel datapath, asked over generic netlink. A bridge's own
// device (an internal port) names no master in rtnetlink, unlike the
// datapath's other ports, tunnels among them, which name the datapath's
// device: only Open vSwitch's own family says which datapath a port is of.
#pragma once

#include "host/rtnetlink.h"

#ifdef __linux__
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The controller's request for the number of the generic netlink family
// `family`, and the reader of its reply.
netlink_request family_request(std::string_view family);
std::optional<std::uint16_t> family_from_reply(std::span<const std::uint8_t> reply);

// The request for Open vSwitch's port `port`, of the vport family numbered
// `family`, and the reader of its reply: the device index of the port's
// datapath.
netlink_request vport_request(std::uint16_t family, std::string_view port);
std::optional<std::uint32_t> datapath_from_reply(std::span<const std::uint8_t> reply,
                                                 std::uint16_t family);
#endif
