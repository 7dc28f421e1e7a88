// The socket that asks the kernel about routes, links and neighbours: one
// request and its reply at a time, read by the rtnetlink readers.
#pragma once

#include "host/rtnetlink.h"

#ifdef __linux__
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The netlink socket that asks the kernel about routes, links and
// neighbours; -1 where it cannot be had.
int open_rtnetlink();

// One request and the reader of its reply; nothing where either fails.
// The kernel answers before the send returns, so nothing waits.
std::optional<route_answer> ask_route(int fd, const netlink_request& request);
std::optional<link_answer> ask_link(int fd, std::uint32_t interface);
std::optional<neighbour_answer> ask_neighbour(int fd, const netlink_request& request);
// The ports of `master`, as many as `ports` holds; how many were read.
std::size_t ask_ports(int fd, std::uint32_t master, std::span<link_answer> ports);

// The device index of the Open vSwitch datapath that port `port` is of,
// asked on a generic netlink socket of its own; nothing where Open vSwitch
// is not loaded or knows no such port.
std::optional<std::uint32_t> ask_datapath(const char* port);
#endif
