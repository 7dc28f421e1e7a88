/*
 * Builds the two generic netlink requests that find which Open vSwitch datapath a port belongs to,
 * and reads their replies. The first asks the controller for the number of the vport family. The
 * second is sent to that family and names the port. `datapath_from_reply` then takes the
 * datapath's device index from the `ovs_header` in the reply's fixed header. Names are sent as
 * NUL-terminated attributes of at most 31 characters.
 */
#include "host/ovs_datapath.h"

#ifdef __linux__

#include <linux/genetlink.h>
#include <linux/openvswitch.h>

#include <array>
#include <cstring>

namespace {

using bytes = std::span<const std::uint8_t>;

// An attribute's text, NUL included, as the kernel wants names.
void add_name(netlink_request& request, std::uint16_t type, std::string_view name)
{
    std::array<char, 32> text{};
    // A name of 32 characters or more leaves no room for its NUL. It marks the request as
    // oversized, so `send_request` refuses it. A 31-character name is copied into the zeroed array
    // and sent as 32 bytes, NUL included.
    if (name.size() >= text.size()) {
        request.length = request.buffer.size() + 1;  // not sent
        return;
    }
    name.copy(text.data(), name.size());
    add_attribute(request, type, text.data(), name.size() + 1);
}

// The fixed header of vport messages: the generic header, then the datapath header, with no
// padding between them and the netlink header.
struct vport_header {
    genlmsghdr generic;
    ovs_header datapath;
};

}  // namespace

netlink_request family_request(std::string_view family)
{
    netlink_request request = request_with(genlmsghdr{CTRL_CMD_GETFAMILY, 1, 0});
    add_name(request, CTRL_ATTR_FAMILY_NAME, family);
    finish(request, GENL_ID_CTRL, NLM_F_REQUEST, 7);
    return request;
}

std::optional<std::uint16_t> family_from_reply(bytes reply)
{
    // Controller replies carry only the 4-byte generic header (`GENL_HDRLEN`) before their
    // attributes.
    const auto attributes = reply_attributes(reply, GENL_ID_CTRL, GENL_HDRLEN);
    const auto id = attributes ? find_attribute(*attributes, CTRL_ATTR_FAMILY_ID) : std::nullopt;
    if (!id || id->size() < sizeof(std::uint16_t)) {
        return std::nullopt;
    }
    std::uint16_t family = 0;
    std::memcpy(&family, id->data(), sizeof family);
    return family;
}

netlink_request vport_request(std::uint16_t family, std::string_view port)
{
    // No datapath given: the kernel finds the port by its name alone.
    netlink_request request =
        request_with(vport_header{{OVS_VPORT_CMD_GET, OVS_VPORT_VERSION, 0}, {0}});
    add_name(request, OVS_VPORT_ATTR_NAME, port);
    finish(request, family, NLM_F_REQUEST, 8);
    return request;
}

std::optional<std::uint32_t> datapath_from_reply(bytes reply, std::uint16_t family)
{
    if (!reply_attributes(reply, family, sizeof(vport_header))) {
        return std::nullopt;
    }
    vport_header header{};
    // `reply_attributes` has already checked that `nlmsg_len` covers the netlink header plus the
    // aligned `vport_header`, so this copy stays inside the reply.
    std::memcpy(&header, reply.data() + NLMSG_HDRLEN, sizeof header);
    if (header.datapath.dp_ifindex <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(header.datapath.dp_ifindex);
}

#endif
