/*
 * Parses Monitoring Plugins ranges and decides from them whether a value alerts and which plugin
 * status results, with critical checked before warning.
 */
#include "check/thresholds.h"

#include <array>
#include <cctype>
#include <cstdlib>

namespace {

// A decimal number, signed or not, with a fraction or not: no exponent,
// no hexadecimal, no infinity, which strtod would also take.
std::optional<double> parse_number(std::string_view text)
{
    std::size_t digits = 0;
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The cast keeps isdigit defined for bytes above 127.
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else if ((c != '-' && c != '+') || i != 0) {
            return std::nullopt;
        }
    }
    std::array<char, 32> copy{};
    // This refuses texts such as ".", "-" or "1.2.3". The zeroed 32-byte copy gives strtod the
    // terminator that a string_view lacks.
    if (digits == 0 || points > 1 || text.size() >= copy.size()) {
        return std::nullopt;
    }
    text.copy(copy.data(), text.size());
    return strtod(copy.data(), nullptr);
}

}  // namespace

std::optional<range> parse_range(std::string_view text)
{
    range r;
    if (!text.empty() && text.front() == '@') {
        r.inside = true;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::string_view end = text;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view start(text.data(), colon);
        end.remove_prefix(colon + 1);
        // start is the text before the first colon, so "~:" leaves both ends open.
        if (start == "~") {
            r.from_minus_infinity = true;
        } else if (!start.empty()) {
            const auto value = parse_number(start);
            if (!value) {
                return std::nullopt;
            }
            r.start = *value;
        }
        // A trailing colon, as in "1400:", leaves the end unbounded.
        r.to_infinity = end.empty();
    }
    if (!r.to_infinity) {
        const auto value = parse_number(end);
        if (!value) {
            return std::nullopt;
        }
        r.end = *value;
    }
    // Infinite ends cannot cross, so only two finite ends are compared, which refuses "1500:1280".
    if (!r.from_minus_infinity && !r.to_infinity && r.start > r.end) {
        return std::nullopt;
    }
    return r;
}

bool alerts(const range& r, double value)
{
    // Both ends are inclusive: with "1280:1500", neither 1280 nor 1500 alerts.
    const bool within =
        (r.from_minus_infinity || value >= r.start) && (r.to_infinity || value <= r.end);
    return r.inside ? within : !within;
}

plugin_status status_by_thresholds(double value, const std::optional<range>& warning,
                                   const std::optional<range>& critical)
{
    if (critical && alerts(*critical, value)) {
        return plugin_status::critical;
    }
    if (warning && alerts(*warning, value)) {
        return plugin_status::warning;
    }
    return plugin_status::ok;
}
