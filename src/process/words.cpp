/*
 * Reads command-line words: a digit-only number within bounds, a clamped substring, and a fresh
 * start for getopt.
 */
#include "process/words.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>

std::optional<unsigned> whole_number(std::string_view text, unsigned most)
{
    unsigned value = 0;
    // Six digits keep the value at most 999999, so the multiply cannot overflow; zero is refused
    // below.
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= most ? std::optional(value) : std::nullopt;
}

std::string_view slice(std::string_view text, std::size_t from, std::size_t count)
{
    from = std::min(from, text.size());
    return {text.data() + from, std::min(count, text.size() - from)};
}

void start_options_anew()
{
#if defined(__GLIBC__)
    optind = 0;
#else
    optreset = 1;
    optind = 1;
#endif
    opterr = 0;
}
