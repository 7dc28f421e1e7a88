// The classic-BPF socket filters that mirror the match rule, so that the
// kernel drops errors about other traffic before they wake the tool; with
// the small assembler that builds them.
#pragma once

#include "path/records.h"

#ifdef __linux__
#include <linux/filter.h>

#include <array>
#include <cstddef>

// A program with its length; one longer than its array was not built whole
// and is not attached.
struct reply_code {
    std::array<sock_filter, 640> code;
    std::size_t length = 0;
};

// Keeps the messages that quotes_probe keeps, reading the same offsets of
// the ICMPv6 message; a TCP probe's sequence number, which each probe's
// size sets, the rule alone reads. Without `scan`, it does not look behind
// outer headers for the probe: nothing on the way wraps it in this host's
// own tunnel, and the program is a fifth as long.
reply_code reply_program(const reply_filter& filter, bool scan = true);
// The same for ipv4_added_bytes, over a raw IPv4 socket's datagrams.
reply_code ipv4_reply_program(const reply_filter& filter);
// For a raw probe socket (TCP, Echo): keeps the target's own answers, as
// answered_size reads their identity, kind and flags. Which probe one
// answers, and whether it answers one at all, only answered_size tells.
reply_code answer_program(const reply_filter& filter);
#endif
