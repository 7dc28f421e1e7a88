// Words from a command line or a query, read alike by every front end: a
// whole number of digits alone, a part of a text, and getopt started afresh.
#pragma once

#include <cstddef>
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
