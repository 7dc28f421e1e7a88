/*
 * Turns a finished probe state into pmtu6's one result line, and writes text to a descriptor
 * whole. result_line puts the size first, then print_hops renders each kept report, through
 * describe_error where it carries an ICMPv6 error. write_text loops over confined_write until
 * every byte is out.
 */
#include "path/result_line.h"

#include "process/confined.h"

#include <cerrno>

error_text describe_error(const char* address, std::uint8_t type, std::uint8_t code)
{
    error_text text;
    text.append(address);
    text.append(" ");
    switch (type) {
    case 1:
        text.append("unreach-");
        // Codes 6 and up share the last name, so code 9 gives "unreach-unknown".
        text.append(unreach_names[code < 6 ? code : 5]);
        break;
    case 3:
        text.append(code == 0 ? "hoplimit" : code == 1 ? "reasm" : "exceeded-unknown");
        break;
    case 4:
        text.append("paramprob");
        break;
    default:
        break;
    }
    return text;
}

void print_hops(line_text& line, std::span<const hop_report> hops)
{
    if (hops.empty()) {
        return;
    }
    line.append("(");
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const hop_report& hop = hops[i];
        if (hop.address[0] == '\0') {
            continue;
        }
        if (i != 0) {
            line.append(", ");
        }
        // Any nonzero type or code is an error. Otherwise an MTU of -1 marks the host's own
        // answer, and any other MTU is a Packet Too Big.
        if (hop.type != 0 || hop.code != 0) {
            line.append(describe_error(hop.address.data(), hop.type, hop.code).view());
        } else if (hop.mtu == -1) {
            line.append(hop.address.data());
            line.append(" reached");
        } else {
            line.append(hop.address.data());
            line.append(" ");
            line.append(hop.mtu);
        }
    }
    line.append(")");
}

line_text result_line(const probe_state& state)
{
    line_text line;
    line.append(state.size);
    line.append(" ");
    print_hops(line, {state.hops.data(), static_cast<std::size_t>(state.hop_count)});
    line.append("\n");
    return line;
}

int write_text(std::string_view text, int fd)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t wrote = confined_write(fd, text.data() + written, text.size() - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A write of zero bytes sets no errno, so EIO is returned in its place.
            return wrote == 0 ? EIO : errno;
        }
        written += static_cast<std::size_t>(wrote);
    }
    return 0;
}
