// The two records that cross subsystems: the identity of the probes, which
// every reply must quote, and one ICMPv6 error as the driver sees it.
#pragma once

#include <sys/types.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

// Addresses in network order; ports in network byte order, compared bytewise.
// `protocol`: the probes' transport (UDP, TCP, ICMPv6), the next header every
// reply must quote. For Echo probes, `local_port` holds their identifier and
// `remote_port` their sequence number, both random for the run and the same
// in every probe. `sequence`: where the run's TCP sequence numbers start;
// each SYN's own follows from its size.
struct reply_filter {
    std::array<std::uint8_t, 16> local_address{};
    std::array<std::uint8_t, 16> remote_address{};
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint8_t protocol = IPPROTO_UDP;
    std::uint32_t sequence = 0;
};

// mtu: the reported MTU for a Packet Too Big, -1 for every other error.
// type and code: kept only for errors other than Packet Too Big and port
// unreachable; zero otherwise.
struct hop_report {
    std::int32_t mtu = 0;
    std::array<char, INET6_ADDRSTRLEN> address{};
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    // The IPv6 size of the probe it quotes, as the probe left this host; 0
    // where it quotes none of this run's.
    std::int32_t probe_size = 0;
    // The hop limit the message arrived with; 0 where the system did not say.
    std::uint8_t hop_limit = 0;
};
