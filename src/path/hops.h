// Where packets of a lost size die, as decisions alone: which hop to ask,
// and what each answer makes of it. A probe whose hop limit runs out at a
// router draws that router's Time Exceeded, a Linux router checking the hop
// limit before the MTU: so a probe of the smallest size that vanished
// reaches hop h when router h answers it. Where it does not answer, a
// control of a size that passed, with the same hop limit, tells a size that
// died before the router from a router that is silent. The search halves
// the hops between the farthest that the size reaches and the nearest that
// it does not, among the routers: the target's distance, which its answers'
// hop limit tells, bounds it, and a probe reaches the target only to prove
// that the next hop is the target itself.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string_view>

// The hop limits the search asks at most.
inline constexpr std::int32_t most_hops = 64;

// What one hop said: the lost size reached it (its router answered the
// size), did not (its router answered the control alone), the target
// itself answered the control, or nothing came.
enum class hop_answer { reached, not_reached, target, silent };

using hop_address = std::array<char, INET6_ADDRSTRLEN>;

struct hop_search {
    // The farthest hop that the size reaches (0: none, this host), and the
    // nearest it does not (0: none known yet), with who answered there.
    std::int32_t reached = 0;
    hop_address reached_from{};
    std::int32_t not_reached = 0;
    hop_address not_reached_from{};
    // The target's distance as its answers' hop limit tells: the hops that
    // lie before it are routers. Proved once the target answers there.
    std::int32_t target = 0;
    bool target_proved = false;
    // The hops asked that answered nothing (bit h - 1).
    std::uint64_t silent = 0;
    bool router_answered = false;
    std::int32_t asked = 0;
};

// The target's distance from the hop limit its answer arrived with, as it
// left with the least of the usual starting hop limits (64, 128, 255) that
// can give it; 0 where none came.
std::int32_t target_distance(std::uint8_t arrived_with);

hop_search begin_hop_search(std::int32_t target);
// The hop to ask next; 0 when nothing more can be learnt.
std::int32_t next_hop(const hop_search& search);
void take_hop(hop_search& search, std::int32_t hop, hop_answer answer, std::string_view from);

// Where the size dies, as far as the answers tell: after hop J (it reaches
// J, and not the next); before hop K (it reaches no hop before K that
// answered); between J and K (the hops between answered nothing); no
// router answered at all; or nothing known.
enum class place_kind { unknown, after, before, between, no_router };
struct hole_place {
    place_kind kind = place_kind::unknown;
    std::int32_t after = 0;
    hop_address after_from{};
    std::int32_t before = 0;
    hop_address before_from{};
};
hole_place place_of(const hop_search& search);

// The last hop that the size reaches (0: none), where the place says it
// exactly; -1 where it does not.
std::int32_t last_hop_reached(const hole_place& place);
