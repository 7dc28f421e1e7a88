// How the probes travel: a UDP datagram to a closed port (pmtu6's way, and
// the plugin's unless told otherwise), a TCP SYN to a port, or an ICMPv6
// Echo Request. A method is a row of data that the other rooms read: the
// socket a probe leaves by, the transport header the tool writes on it,
// where each probe carries the run's identity, and how the target's own
// answer names the probe it answers. The pure functions here read a row,
// and the rooms read its fields; none lists the methods case by case.
#pragma once

#include "path/records.h"
#include "process/words.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// `width` bytes (0, 2 or 4) of a transport header, from `at` on.
struct header_field {
    std::uint8_t at = 0;
    std::uint8_t width = 0;
};

struct probe_method {
    std::string_view name;
    std::uint8_t protocol = 0;
    // UDP's header is the system's to write, and nothing but errors comes
    // back. The others leave by a raw socket of their protocol with the
    // tool's own header, and the target answers on that socket.
    bool raw = false;
    // The tool's own transport header: its length and its fixed bytes.
    std::uint8_t header_length = 0;
    std::array<std::uint8_t, 20> header{};
    // Where a probe carries the run's identity: the filter's local port,
    // then its remote port (for Echo: the identifier, then the sequence
    // number). Where it carries its own sequence number: the run's start
    // plus its size, shifted left by `size_shift`.
    header_field identity;
    header_field sequence;
    std::uint8_t size_shift = 0;
    // Leading bytes of the header that every quote of a probe shows, and of
    // the target's answer: Echo's type and code.
    std::uint8_t kind_length = 0;
    std::array<std::uint8_t, 2> answer_kind{};
    // Where the system fills in the checksum of a raw socket's header when
    // asked; -1 where it does by itself (ICMPv6), or writes the header.
    int checksum_at = -1;
    // Whether the route of the probes' flow names their ports.
    bool ports = false;
    // The target's own answer: its identity comes back with the ports
    // swapped (TCP); it acknowledges the probe's sequence number plus
    // `acknowledgement_adds` (the SYN), and a reset the data too; its flags
    // hold all of `flags_all` (SYN and ACK) or any of `flags_any` (RST). An
    // Echo Reply instead is as long as the request.
    bool answer_swaps = false;
    header_field acknowledged;
    std::uint8_t acknowledgement_adds = 0;
    bool acknowledges_data = false;
    std::uint8_t flags_at = 0;
    std::uint8_t flags_all = 0;
    std::uint8_t flags_any = 0;
    bool answer_as_long = false;
    // The socket the target answers on is an ICMPv6 one: its type filter
    // passes nothing but the answer's kind.
    bool typed_answers = false;
    // The probes go to a port the user chooses (`port`).
    bool takes_port = false;
    // Firewalls often drop these probes without a word: where nothing
    // answers, the others are named as the way out.
    bool often_dropped = false;
    // The target's answers are errors, which hosts rate-limit (Linux: a
    // burst of six, then one a second); Echo Replies and TCP's are not.
    bool answers_limited = false;
    // Whether this system hands a raw socket of the protocol the target's
    // answers at all.
    bool available = true;
};

inline constexpr std::uint8_t tcp_syn = 0x02;
inline constexpr std::uint8_t tcp_reset = 0x04;
inline constexpr std::uint8_t tcp_ack = 0x10;
inline constexpr std::uint8_t echo_request = 128;
inline constexpr std::uint8_t echo_reply = 129;
// The port TCP probes go to unless told: HTTPS's, which what is monitored
// most often listens on, or lets through.
inline constexpr std::uint16_t default_port = 443;
// Raw TCP sockets receive TCP on Linux alone; the BSDs hand every segment
// to their TCP.
#ifdef __linux__
inline constexpr bool raw_sockets_receive_tcp = true;
#else
inline constexpr bool raw_sockets_receive_tcp = false;
#endif

inline constexpr probe_method udp_probes{.name = "udp",
                                         .protocol = IPPROTO_UDP,
                                         .identity = {0, 4},
                                         .sequence = {},
                                         .ports = true,
                                         .acknowledged = {},
                                         .often_dropped = true,
                                         .answers_limited = true};
// A SYN with a data offset of 5 words and the largest window; its data,
// like every probe's payload, is zero.
inline constexpr probe_method tcp_probes{
    .name = "tcp",
    .protocol = IPPROTO_TCP,
    .raw = true,
    .header_length = 20,
    .header = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, tcp_syn, 0xff, 0xff, 0, 0, 0, 0},
    .identity = {0, 4},
    .sequence = {4, 4},
    .size_shift = 16,
    .checksum_at = 16,
    .ports = true,
    .answer_swaps = true,
    .acknowledged = {8, 4},
    .acknowledgement_adds = 1,
    .acknowledges_data = true,
    .flags_at = 13,
    .flags_all = tcp_syn | tcp_ack,
    .flags_any = tcp_reset,
    .answer_as_long = false,
    .takes_port = true,
    .available = raw_sockets_receive_tcp};
inline constexpr probe_method icmp_probes{.name = "icmp",
                                          .protocol = IPPROTO_ICMPV6,
                                          .raw = true,
                                          .header_length = 8,
                                          .header = {echo_request, 0},
                                          .identity = {4, 4},
                                          .sequence = {},
                                          .kind_length = 2,
                                          .answer_kind = {echo_reply, 0},
                                          .acknowledged = {},
                                          .answer_as_long = true,
                                          .typed_answers = true};
inline constexpr std::array<const probe_method*, 3> probe_methods = {&udp_probes, &tcp_probes,
                                                                     &icmp_probes};

// The method a protocol, or a filter's, names; UDP for any other.
const probe_method& method_for(std::uint8_t protocol);
const probe_method& method_of(const reply_filter& filter);
// The method of that name, or nothing; nothing too for one this system
// cannot probe by.
const probe_method* method_named(std::string_view name);

// The method a command line or a query chooses: the one it names, else
// where it gives a port alone the method that takes one, else UDP. What is
// wrong with the choice, for the front end to word.
enum class method_problem { none, no_method_for_port, port_not_taken };
struct method_choice {
    const probe_method* method = &udp_probes;
    method_problem problem = method_problem::none;
};
method_choice choose_method(const probe_method* named, bool port_given);

// How a front end spells a method and its port ("-P ", " -p "; "probe=",
// "&port="): after a silence of probes that firewalls often drop, the
// other methods this system has, each with its default port where it
// takes one ("; try -P tcp -p 443 or -P icmp"); nothing for the others.
struct method_spelling {
    std::string_view method;
    std::string_view port;
};
using way_out_text = bounded_text<128>;
way_out_text way_out(const probe_method& silent, const method_spelling& spelling);

// The smallest probe of a method: the IPv6 header and the whole transport
// header (UDP 48, TCP 60, Echo 48).
std::int32_t smallest_probe(const probe_method& method);

// The sequence number of this run's probe of `size` (0 where the method has
// none).
std::uint32_t probe_sequence(const reply_filter& filter, std::int32_t size);

// The tool's own transport header of the run's probe of `size`, into the
// first header_length bytes of `header`.
void write_probe_header(const reply_filter& filter, std::int32_t size,
                        std::span<std::uint8_t> header);

// Bytes a header must hold: up to two fields and their values, the identity
// first.
struct expected_field {
    header_field field;
    std::uint32_t value = 0;
};
struct expected_fields {
    std::array<expected_field, 2> fields{};
    std::size_t count = 0;
};
// What a quote of one of the run's probes shows from its transport header
// on, and what the target's own answer shows from its first byte.
expected_fields quoted_identity(const reply_filter& filter);
expected_fields answer_identity(const reply_filter& filter);
// Whether `header` holds every field, each equal to its value.
bool shows(std::span<const std::uint8_t> header, const expected_fields& expected);

// Whether a quote's transport header carries the sequence number of the
// run's probe of `size`, where the method numbers its probes.
bool sequence_fits(const reply_filter& filter, std::span<const std::uint8_t> header,
                   std::int32_t size);

// The size of the run's probe that the target's own answer (from its
// transport header on, as a raw socket gives it) answers, or nothing.
std::optional<std::int32_t> answered_size(const reply_filter& filter,
                                          std::span<const std::uint8_t> answer);
