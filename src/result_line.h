// The result line: the size found and the reports kept, each Packet Too Big
// as its reporter and MTU, then the node that ended the probing, as
// "reached" or under the name of its error.
#pragma once

#include "discovery.h"
#include "records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Names of the Destination Unreachable codes; index 5 stands for 5 and up.
inline constexpr std::array<const char*, 6> unreach_names = {"noroute", "admin",  "notneighbor",
                                                             "addr",    "noport", "unknown"};

// Text of a bounded length, on the stack; what does not fit is cut.
template <std::size_t capacity> struct bounded_text {
    std::array<char, capacity> chars;
    std::size_t length = 0;

    void append(std::string_view part)
    {
        const std::size_t taken = std::min(part.size(), capacity - length);
        std::copy_n(part.data(), taken, chars.data() + length);
        length += taken;
    }
    void append(std::int32_t number)
    {
        std::array<char, 12> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    void append(std::uint64_t number)
    {
        std::array<char, 21> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    [[nodiscard]] std::string_view view() const
    {
        return {chars.data(), length};
    }
};

// Seconds, to the microsecond: "0.000412".
template <std::size_t capacity>
void append_seconds(bounded_text<capacity>& text, std::int64_t microseconds)
{
    text.append(static_cast<std::int32_t>(microseconds / 1000000));
    text.append(".");
    const auto fraction = static_cast<std::int32_t>(microseconds % 1000000);
    for (std::int32_t place = 100000; place > 1 && fraction < place; place /= 10) {
        text.append("0");
    }
    text.append(fraction);
}

// An address, a blank and the longest keyword ("unreach-notneighbor").
using error_text = bounded_text<INET6_ADDRSTRLEN + 24>;
// The size, then every report with its separator, each at most an error's
// text, and the brackets and newline.
inline constexpr std::size_t max_line = 16 + max_hops * (INET6_ADDRSTRLEN + 24);
using line_text = bounded_text<max_line>;

error_text describe_error(const char* address, std::uint8_t type, std::uint8_t code);
// The hop details: everything between the size figure and the newline.
void print_hops(line_text& line, std::span<const hop_report> hops);
line_text result_line(const probe_state& state);

// Writes all of `text`, again where a signal cut a write short: 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
int write_text(std::string_view text, int fd);
