// Words from a command line or a query, read alike by every front end: a
// whole number of digits alone, a part of a text, and getopt started afresh;
// and the texts every front end writes, of a bounded length on the stack.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Digits alone, at most six of them, from 1 to `most`.
std::optional<unsigned> whole_number(std::string_view text, unsigned most);

// The part of `text` from `from` on, at most `count` bytes: substr that
// clamps where the standard's would throw, for a build without the C++
// runtime.
std::string_view slice(std::string_view text, std::size_t from,
                       std::size_t count = std::string_view::npos);

// getopt keeps its place between calls; the next one starts afresh, and
// says nothing of its own.
void start_options_anew();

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
