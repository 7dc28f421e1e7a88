#include "path/hops.h"

#include <algorithm>

namespace {

// The most hops one search asks, whatever the answers.
constexpr std::int32_t most_asked = 16;

bool is_silent(const hop_search& search, std::int32_t hop)
{
    return hop >= 1 && hop <= most_hops && ((search.silent >> (hop - 1)) & 1U) != 0;
}

void copy_address(hop_address& into, std::string_view from)
{
    into = {};
    std::copy_n(from.begin(), std::min(from.size(), into.size() - 1), into.begin());
}

// The hop the size is taken not to reach: the nearest known, else the
// target's, else the farthest asked.
std::int32_t bound(const hop_search& search)
{
    if (search.not_reached > 0) {
        return search.not_reached;
    }
    return search.target > 0 ? search.target : most_hops;
}

}  // namespace

std::int32_t target_distance(std::uint8_t arrived_with)
{
    for (const std::int32_t start : {64, 128, 255}) {
        if (arrived_with > 0 && arrived_with <= start) {
            return std::min(start - arrived_with + 1, most_hops);
        }
    }
    return 0;
}

hop_search begin_hop_search(std::int32_t target)
{
    hop_search search;
    search.target = std::clamp(target, 0, most_hops);
    return search;
}

std::int32_t next_hop(const hop_search& search)
{
    if (search.asked >= most_asked) {
        return 0;
    }
    const std::int32_t low = search.reached;
    const std::int32_t high = bound(search);
    // The hop nearest the middle between the two that has not been silent.
    const std::int32_t middle = low + (high - low) / 2;
    for (std::int32_t away = 0; away < high - low; ++away) {
        for (const std::int32_t hop : {middle - away, middle + away + 1}) {
            if (hop > low && hop < high && !is_silent(search, hop)) {
                return hop;
            }
        }
    }
    // Only the bound is left: where it is the target's distance as told,
    // not proved, a probe that reaches it proves the hop is the target's.
    if (search.not_reached == 0 && high > low && !is_silent(search, high)) {
        return high;
    }
    return 0;
}

void take_hop(hop_search& search, std::int32_t hop, hop_answer answer, std::string_view from)
{
    ++search.asked;
    switch (answer) {
    case hop_answer::reached:
        search.router_answered = true;
        if (hop > search.reached) {
            search.reached = hop;
            copy_address(search.reached_from, from);
        }
        // Past where it was thought to end: the path is longer than told.
        if (search.not_reached > 0 && search.not_reached <= hop) {
            search.not_reached = 0;
        }
        if (!search.target_proved && search.target <= hop) {
            search.target = std::min(hop * 2, most_hops);
        }
        break;
    case hop_answer::not_reached:
    case hop_answer::target:
        search.router_answered = search.router_answered || answer == hop_answer::not_reached;
        if (hop > search.reached && (search.not_reached == 0 || hop < search.not_reached)) {
            search.not_reached = hop;
            copy_address(search.not_reached_from, from);
        }
        if (answer == hop_answer::target) {
            search.target = hop;
            search.target_proved = true;
        }
        break;
    case hop_answer::silent:
        if (hop >= 1 && hop <= most_hops) {
            search.silent |= std::uint64_t{1} << (hop - 1);
        }
        break;
    }
}

hole_place place_of(const hop_search& search)
{
    hole_place place;
    if (search.not_reached == 0) {
        // Nothing past the farthest hop reached is known; where every hop
        // asked was silent, no router answered.
        place.kind = search.asked > 0 && !search.router_answered && search.reached == 0
                         ? place_kind::no_router
                         : place_kind::unknown;
        return place;
    }
    place.before = search.not_reached;
    place.before_from = search.not_reached_from;
    place.after = search.reached;
    place.after_from = search.reached_from;
    if (!search.router_answered && search.not_reached > 1) {
        place.kind = place_kind::no_router;
    } else if (search.reached == 0) {
        place.kind = place_kind::before;
    } else {
        place.kind =
            search.not_reached == search.reached + 1 ? place_kind::after : place_kind::between;
    }
    return place;
}

std::int32_t last_hop_reached(const hole_place& place)
{
    if (place.kind == place_kind::after) {
        return place.after;
    }
    return place.kind == place_kind::before && place.before == 1 ? 0 : -1;
}
