// What probing a path found, and its words, which every front end says:
// pmtu6's line for a host reached, or the black hole, the error, the host
// that stopped answering, or the silence.
#pragma once

#include "path/hops.h"
#include "path/probe_method.h"
#include "path/result_line.h"
#include "path/search.h"

#include <array>
#include <cstdint>

struct path_finding {
    finding how = finding::no_answer;
    // The path MTU: the size reached, or for a black hole the largest size
    // that got through; for a host that stopped answering, the largest that
    // passed before.
    std::int32_t size = 0;
    // The search ran out of its time before it sized the black hole to the
    // byte.
    bool cut_short = false;
    // For a black hole, where packets of the smallest size that vanished die.
    hole_place place;
    // The reports kept, as the loop keeps them.
    probe_state state;
    // The address the probes went to, and their protocol.
    std::array<char, INET6_ADDRSTRLEN> target{};
    std::uint8_t protocol = IPPROTO_UDP;
    search_state search;
    // The report that ended probing: the host reached, or an error. It
    // stands here whether or not the list had room for it.
    hop_report ended_by;
};

// What probing found, in one line without a status; after a silence of
// probes that firewalls often drop, the way out, as the front end spells
// a method.
using status_text = bounded_text<2 * max_line + 512>;
status_text finding_text(const path_finding& found, const method_spelling& spelling);
