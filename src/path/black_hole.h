// The monitoring front ends' probing of a path: the search's rounds sent
// and answered on the sockets that setup opened, within the time the front
// end has. Where the host's answers are rate-limited (UDP's), a round's
// sizes leave a little apart, so that the host's burst of answers is spent
// on the sizes that settle something.
#pragma once

#include "path/discovery.h"
#include "path/finding.h"

#include <chrono>
#include <optional>

// Tries of the first round that nothing answers, before the host counts as
// silent; and rounds in a row that nothing answers once it did answer,
// before it counts as having stopped.
inline constexpr std::int32_t silent_tries = 5;
inline constexpr std::int32_t silent_rounds = 3;
// Hosts limit their error rate (Linux: a burst of six, then one a second):
// where a round went unanswered, the next goes out only once the host has
// had the time to earn an answer again since its last one.
inline constexpr std::chrono::milliseconds answer_refill{1100};

// The search from the largest size down, ended by `deadline` where one is
// given with what it knows by then.
path_finding find_path(const discovery& setup,
                       std::optional<std::chrono::steady_clock::time_point> deadline = {});
