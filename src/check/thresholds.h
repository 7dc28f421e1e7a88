// Thresholds in the range syntax of the Monitoring Plugins guidelines:
// [@][start:][end]. A value outside start..end alerts; with '@', one
// inside. start defaults to 0, end to infinity, and '~' is minus
// infinity: "1400" alerts above 1400 (outside 0..1400), "1400:" below
// 1400, "~:1400" above 1400, "1280:1500" outside, "@1280:1400" inside.
#pragma once

#include <optional>
#include <string_view>

struct range {
    double start = 0;
    bool from_minus_infinity = false;
    double end = 0;
    bool to_infinity = false;
    bool inside = false;
};

// Nothing for a text that is not a range, or whose start lies past its end.
std::optional<range> parse_range(std::string_view text);

bool alerts(const range& r, double value);

// The plugin states, as an engine reads them from the exit status.
enum class plugin_status { ok = 0, warning = 1, critical = 2, unknown = 3 };

// Critical when the critical range alerts, else warning when the warning
// range does, else ok.
plugin_status status_by_thresholds(double value, const std::optional<range>& warning,
                                   const std::optional<range>& critical);
