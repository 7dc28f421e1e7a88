#include "path/match.h"

#include "path/probe_method.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/icmp6.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// Bytes at `offset` equal `expected`, and the quote holds them all.
bool bytes_equal(std::span<const std::uint8_t> quote, std::size_t offset, const void* expected,
                 std::size_t length)
{
    return offset + length <= quote.size() &&
           std::memcmp(quote.data() + offset, expected, length) == 0;
}

std::span<const std::uint8_t> from(std::span<const std::uint8_t> quote, std::size_t offset)
{
    return quote.subspan(std::min(offset, quote.size()));
}

// The run's identity (the ports, or the Echo identifier and sequence) in the
// transport header at `transport`.
bool identity_at(std::span<const std::uint8_t> quote, std::size_t transport,
                 const reply_filter& filter)
{
    const expected_fields identity = quoted_identity(filter);
    return shows(from(quote, transport), {{identity.fields[0]}, 1});
}

// The rest of what every probe shows there: Echo's type and code.
bool kind_at(std::span<const std::uint8_t> quote, std::size_t transport, const reply_filter& filter)
{
    return shows(from(quote, transport), quoted_identity(filter));
}

// The probe's IPv6 header at `header`, its destination (or last segment) at
// `destination`, its transport header at `transport`.
bool probe_at(std::span<const std::uint8_t> quote, std::size_t header, std::size_t destination,
              std::size_t transport, const reply_filter& filter)
{
    return bytes_equal(quote, header + quoted_source, filter.local_address.data(), 16) &&
           bytes_equal(quote, destination, filter.remote_address.data(), 16) &&
           kind_at(quote, transport, filter);
}

// This host's own tunnel: outer headers from `first` bytes on, then the
// probe unchanged. The first place that holds the probe's identity must
// hold the rest of it.
std::optional<std::size_t> probe_behind(std::span<const std::uint8_t> quote, std::size_t first,
                                        const reply_filter& filter)
{
    for (std::size_t header = first;
         header <= furthest_probe && header + shortest_reply - 8 <= quote.size(); header += 2) {
        if (identity_at(quote, header + ipv6_header, filter)) {
            const bool probe =
                quote[header + quoted_next_header] == filter.protocol &&
                probe_at(quote, header, header + quoted_destination, header + ipv6_header, filter);
            return probe ? std::optional(header) : std::nullopt;
        }
    }
    return std::nullopt;
}

// What an MTU leaves for a probe behind `added` bytes of this host's own:
// this host's limit, listed under the probe's source as for a refused probe.
hop_report left_for_probe(std::int32_t mtu, std::size_t added, const reply_filter& filter)
{
    hop_report report{};
    const auto bytes = static_cast<std::int32_t>(added);
    report.mtu = mtu > bytes ? mtu - bytes : 0;
    report.address = address_text(filter.local_address);
    return report;
}

}  // namespace

std::optional<std::size_t> ipv4_added_bytes(std::span<const std::uint8_t> datagram,
                                            const reply_filter& filter)
{
    if (datagram.size() < shortest_ipv4_reply || datagram[0] != ipv4_plain_header ||
        datagram[icmp_header] != icmp_unreachable ||
        datagram[icmp_header + 1] != icmp_fragmentation_needed ||
        datagram[ipv4_quote] != ipv4_plain_header) {
        return std::nullopt;
    }
    return probe_behind(datagram.subspan(ipv4_quote), ipv4_header, filter);
}

hop_report make_ipv4_report(std::span<const std::uint8_t> datagram, const reply_filter& filter)
{
    const auto added = ipv4_added_bytes(datagram, filter);
    if (!added) {
        return hop_report{};  // MTU 0: changes nothing
    }
    // The next hop's MTU: the outer packet's limit.
    return left_for_probe(datagram[icmp_header + 6] << 8 | datagram[icmp_header + 7], *added,
                          filter);
}

namespace {

// Where a quote holds the probe: the offset of its own IPv6 header and of
// its transport header, and the bytes this host added to it, before that
// header or after it.
struct placement {
    std::size_t header = 0;
    std::size_t added = 0;
    std::size_t transport = ipv6_header;
};

std::optional<placement> find_probe(std::span<const std::uint8_t> quote, const reply_filter& filter)
{
    if (quote.size() < shortest_reply - 8) {
        return std::nullopt;
    }
    const std::uint8_t next = quote[quoted_next_header];
    if (next == filter.protocol && probe_at(quote, 0, quoted_destination, ipv6_header, filter)) {
        return placement{};
    }
    // One extension header that this host's route inserted, then the probe's
    // transport header. Or the outer headers of this host's own tunnel, which
    // may carry an option of their own (ip6ip6's encapsulation limit) before
    // a UDP header of theirs (FOU, GUE): where the probe is not right there,
    // it is looked for behind them.
    if ((next == next_header_hop_by_hop || next == next_header_destination_options ||
         next == next_header_routing) &&
        quote[ipv6_header] == filter.protocol) {
        const std::size_t length = (std::size_t{quote[ipv6_header + 1]} + 1) * 8;
        std::size_t destination = quoted_destination;
        if (next == next_header_routing) {
            // Only segment routing names the host: its last segment, which
            // heads the list.
            if (quote[ipv6_header + 2] != routing_segments || quote[ipv6_header + 1] < 2) {
                return std::nullopt;
            }
            destination = ipv6_header + 8;
        }
        const std::size_t transport = ipv6_header + length;
        const header_field identity = method_of(filter).identity;
        if (bytes_equal(quote, destination, filter.remote_address.data(), 16) &&
            bytes_equal(quote, quoted_source, filter.local_address.data(), 16)) {
            // A header that runs past the quote says nothing of what follows.
            if (transport + identity.at + identity.width > quote.size()) {
                return std::nullopt;
            }
            if (kind_at(quote, transport, filter)) {
                return placement{0, length, transport};
            }
        }
    }
    const auto behind = probe_behind(quote, ipv6_header, filter);
    return behind ? std::optional(placement{*behind, *behind, *behind + ipv6_header})
                  : std::nullopt;
}

// The probe's size as it left: its IPv6 header's payload length, less a
// header this host inserted after it.
std::int32_t probe_size(std::span<const std::uint8_t> quote, placement at)
{
    const int length = quote[at.header + 4] << 8 | quote[at.header + 5];
    return static_cast<std::int32_t>(ipv6_header) + length -
           static_cast<std::int32_t>(at.added - at.header);
}

// Where the method numbers its probes, the quote must carry the number of
// the probe of its size: nobody who has not seen the probes can.
std::optional<placement> locate_probe(std::span<const std::uint8_t> quote,
                                      const reply_filter& filter)
{
    const auto at = find_probe(quote, filter);
    if (!at || !sequence_fits(filter, from(quote, at->transport), probe_size(quote, *at))) {
        return std::nullopt;
    }
    return at;
}

}  // namespace

std::optional<std::size_t> added_bytes(std::span<const std::uint8_t> quote,
                                       const reply_filter& filter)
{
    const auto at = locate_probe(quote, filter);
    return at ? std::optional(at->added) : std::nullopt;
}

bool quotes_probe(std::span<const std::uint8_t> quote, const reply_filter& filter)
{
    return added_bytes(quote, filter).has_value();
}

std::array<char, INET6_ADDRSTRLEN> address_text(const std::array<std::uint8_t, 16>& address)
{
    std::array<char, INET6_ADDRSTRLEN> text{};
    (void)inet_ntop(AF_INET6, address.data(), text.data(), text.size());
    return text;
}

hop_report make_report(std::span<const std::uint8_t> message,
                       const std::array<std::uint8_t, 16>& source, const reply_filter& filter)
{
    // The header fields are read as zero where a message is cut short.
    std::array<std::uint8_t, 8> header{};
    std::copy_n(message.begin(), std::min(message.size(), header.size()), header.begin());

    hop_report report{};
    report.address = address_text(source);
    const auto quote = message.size() >= shortest_reply ? message.subspan(8) : message.first(0);
    const auto at = locate_probe(quote, filter);
    const std::uint8_t type = header[0];
    const std::uint8_t code = header[1];
    if (type == ICMP6_PACKET_TOO_BIG) {
        std::uint32_t field = 0;
        std::memcpy(&field, &header[4], sizeof field);
        // Stored signed: 4294967295 reads as -1, as "reached".
        report.mtu = static_cast<std::int32_t>(ntohl(field));
        // About this host's own encapsulation of a probe: what is left for
        // the probe is this host's own limit, as for a refused probe.
        if (at && at->added > 0 && report.mtu > 0) {
            report = left_for_probe(report.mtu, at->added, filter);
        }
    } else if (type == ICMP6_DST_UNREACH && code == ICMP6_DST_UNREACH_NOPORT) {
        report.mtu = -1;
    } else {
        report.mtu = -1;
        report.type = type;
        report.code = code;
    }
    if (at) {
        report.probe_size = probe_size(quote, *at);
    }
    return report;
}

hop_report make_answer_report(std::span<const std::uint8_t> answer,
                              const std::array<std::uint8_t, 16>& source,
                              const reply_filter& filter)
{
    const auto size = answered_size(filter, answer);
    if (!size) {
        return hop_report{};
    }
    hop_report report{};
    report.mtu = -1;
    report.address = address_text(source);
    report.probe_size = *size;
    return report;
}
