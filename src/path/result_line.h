// The result line: the size found and the reports kept, each Packet Too Big
// as its reporter and MTU, then the node that ended the probing, as
// "reached" or under the name of its error.
#pragma once

#include "path/discovery.h"
#include "path/records.h"
#include "process/words.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Names of the Destination Unreachable codes; index 5 stands for 5 and up.
inline constexpr std::array<const char*, 6> unreach_names = {"noroute", "admin",  "notneighbor",
                                                             "addr",    "noport", "unknown"};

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
