/*
 * Turns a probe method's row into the bytes and checks a run needs. It writes each probe's
 * transport header with the run's identity and a sequence number built from the probe's size,
 * lists the fields a quote or an answer must show, and works out which probe size a raw answer
 * acknowledges. The private helpers read and write fields big-endian, each field bounded by its
 * offset and width. Every public function picks its row through method_of, so a filter with an
 * unknown protocol is handled as UDP.
 */
#include "path/probe_method.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {

constexpr std::int32_t ipv6_header_bytes = 40;
constexpr std::int32_t udp_header_bytes = 8;

// Mask for a field of `width` bytes. Widths of 4 or more give all ones, since shifting a 32-bit
// value by 32 is undefined. Width 2 gives 0xffff and width 0 gives 0.
std::uint32_t width_mask(std::uint8_t width)
{
    return width >= 4 ? 0xffffffffU : (1U << (8U * width)) - 1;
}

bool holds(std::span<const std::uint8_t> header, header_field field)
{
    // Summed in size_t so that offset plus width cannot wrap in uint8_t.
    return std::size_t{field.at} + field.width <= header.size();
}

std::uint32_t read_field(std::span<const std::uint8_t> header, header_field field)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < field.width; ++i) {
        // Big-endian: the bytes 0x12, 0x34 read as 0x1234.
        value = value << 8U | header[field.at + i];
    }
    return value;
}

void write_field(std::span<std::uint8_t> header, header_field field, std::uint32_t value)
{
    // Fills from the field's last byte backwards, so bits of `value` above the field's width are
    // dropped.
    for (std::size_t i = field.width; i > 0; --i) {
        header[field.at + i - 1] = static_cast<std::uint8_t>(value & 0xffU);
        value >>= 8U;
    }
}

// The identity as the probes carry it: local port, then remote port.
std::uint32_t identity_value(const reply_filter& filter, bool swapped)
{
    const std::uint32_t local = ntohs(filter.local_port);
    const std::uint32_t remote = ntohs(filter.remote_port);
    // Ports are taken to host order before packing. TCP answers come back swapped because the
    // target sends from its port to ours. Local 40000 and remote 443 give 40000 << 16 | 443
    // unswapped.
    return swapped ? remote << 16U | local : local << 16U | remote;
}

expected_fields identity_and_kind(const probe_method& method, const reply_filter& filter,
                                  bool answer)
{
    expected_fields expected;
    // The identity always comes first; the filter programs read fields[0] as it.
    expected.fields[expected.count++] = {method.identity,
                                         identity_value(filter, answer && method.answer_swaps)};
    if (method.kind_length > 0) {
        // A quote shows the probe's own first bytes (the Echo Request's type and code), while an
        // answer shows answer_kind (the Echo Reply's).
        const std::uint8_t* kind = answer ? method.answer_kind.data() : method.header.data();
        const header_field at{0, method.kind_length};
        expected.fields[expected.count++] = {at,
                                             static_cast<std::uint32_t>(kind[0] << 8U | kind[1])};
    }
    return expected;
}

}  // namespace

const probe_method& method_for(std::uint8_t protocol)
{
    for (const probe_method* method : probe_methods) {
        if (method->protocol == protocol) {
            return *method;
        }
    }
    // Any protocol absent from the table falls back to UDP.
    return udp_probes;
}

const probe_method& method_of(const reply_filter& filter)
{
    return method_for(filter.protocol);
}

const probe_method* method_named(std::string_view name)
{
    for (const probe_method* method : probe_methods) {
        // A method this system cannot use is reported as nullptr, the same as an unknown name.
        if (method->name == name && method->available) {
            return method;
        }
    }
    return nullptr;
}

method_choice choose_method(const probe_method* named, bool port_given)
{
    method_choice choice;
    if (named != nullptr) {
        choice.method = named;
    } else if (port_given) {
        // Takes the first method in table order that takes a port. If that one is unavailable
        // here, the choice fails rather than looking further.
        const auto taking = std::find_if(probe_methods.begin(), probe_methods.end(),
                                         [](const probe_method* m) { return m->takes_port; });
        if (taking == probe_methods.end() || !(*taking)->available) {
            choice.problem = method_problem::no_method_for_port;
            return choice;
        }
        choice.method = *taking;
    }
    // A named method that takes no port keeps its choice but reports the stray port. With neither
    // a name nor a port, the default UDP stays.
    if (port_given && !choice.method->takes_port) {
        choice.problem = method_problem::port_not_taken;
    }
    return choice;
}

way_out_text way_out(const probe_method& silent, const method_spelling& spelling)
{
    way_out_text text;
    if (!silent.often_dropped) {
        return text;
    }
    for (const probe_method* other : probe_methods) {
        if (other == &silent || !other->available) {
            continue;
        }
        // The first alternative opens with "; try ", and later ones are joined by " or ".
        text.append(text.view().empty() ? "; try " : " or ");
        text.append(spelling.method);
        text.append(other->name);
        if (other->takes_port) {
            text.append(spelling.port);
            text.append(static_cast<std::int32_t>(default_port));
        }
    }
    return text;
}

std::int32_t smallest_probe(const probe_method& method)
{
    // TCP gives 40 + 20 = 60; UDP gives 40 + 8 = 48.
    return ipv6_header_bytes + (method.raw ? method.header_length : udp_header_bytes);
}

std::uint32_t probe_sequence(const reply_filter& filter, std::int32_t size)
{
    const probe_method& method = method_of(filter);
    // The size sits above size_shift. With shift 16 and size 1280, the value is start + (1280 <<
    // 16), wrapped to the field. A width of 0 masks it to 0.
    const std::uint32_t value =
        filter.sequence + (static_cast<std::uint32_t>(size) << method.size_shift);
    return value & width_mask(method.sequence.width);
}

void write_probe_header(const reply_filter& filter, std::int32_t size,
                        std::span<std::uint8_t> header)
{
    const probe_method& method = method_of(filter);
    std::copy_n(method.header.begin(), method.header_length, header.begin());
    write_field(header, method.identity, identity_value(filter, false));
    write_field(header, method.sequence, probe_sequence(filter, size));
}

expected_fields quoted_identity(const reply_filter& filter)
{
    return identity_and_kind(method_of(filter), filter, false);
}

expected_fields answer_identity(const reply_filter& filter)
{
    return identity_and_kind(method_of(filter), filter, true);
}

bool shows(std::span<const std::uint8_t> header, const expected_fields& expected)
{
    for (std::size_t i = 0; i < expected.count; ++i) {
        const expected_field& f = expected.fields[i];
        // Checks bounds before reading, so a short header fails instead of being read past its
        // end.
        if (!holds(header, f.field) || read_field(header, f.field) != f.value) {
            return false;
        }
    }
    return true;
}

bool sequence_fits(const reply_filter& filter, std::span<const std::uint8_t> header,
                   std::int32_t size)
{
    const header_field field = method_of(filter).sequence;
    // Methods with no sequence field accept any quote.
    return field.width == 0 ||
           (holds(header, field) && read_field(header, field) == probe_sequence(filter, size));
}

std::optional<std::int32_t> answered_size(const reply_filter& filter,
                                          std::span<const std::uint8_t> answer)
{
    const probe_method& method = method_of(filter);
    if (!method.raw || answer.size() < method.header_length ||
        !shows(answer, answer_identity(filter))) {
        return std::nullopt;
    }
    if (method.flags_all != 0 || method.flags_any != 0) {
        const std::uint8_t flags = method.flags_at < answer.size() ? answer[method.flags_at] : 0;
        // Passes when all of flags_all or any of flags_any are set. TCP 0x12 (SYN|ACK) passes,
        // 0x14 passes through RST, and 0x10 alone fails.
        if ((flags & method.flags_all) != method.flags_all && (flags & method.flags_any) == 0) {
            return std::nullopt;
        }
    }
    const std::int32_t smallest = smallest_probe(method);
    if (method.answer_as_long) {
        // An Echo Reply is as long as its request, so adding the IPv6 header gives the probe's
        // size. Computing it in 64 bits keeps the range check from overflowing.
        const auto size = static_cast<std::int64_t>(answer.size()) + ipv6_header_bytes;
        return size >= smallest && size <= 65535 ? std::optional(static_cast<std::int32_t>(size))
                                                 : std::nullopt;
    }
    if (method.acknowledged.width == 0 || !holds(answer, method.acknowledged)) {
        return std::nullopt;
    }
    // What the answer acknowledges, less the SYN and the run's start: the
    // size in the high bits, and the data too where a reset counts it.
    const std::uint32_t value =
        (read_field(answer, method.acknowledged) - method.acknowledgement_adds - filter.sequence) &
        width_mask(method.acknowledged.width);
    // Worked example: a SYN of size 1280 carries S + (1280 << 16). A SYN-ACK acknowledges one
    // more, leaving rest 0. A reset also counts the 1220 data bytes, leaving rest 1220, which
    // equals 1280 - 60.
    const auto size = static_cast<std::int32_t>(value >> method.size_shift);
    const std::uint32_t rest = value & ((1U << method.size_shift) - 1);
    const bool whole = rest == 0 || (method.acknowledges_data && size > smallest &&
                                     rest == static_cast<std::uint32_t>(size - smallest));
    return whole && size >= smallest ? std::optional(size) : std::nullopt;
}
