// The classic-BPF socket filters that mirror the match rule, so that the
// kernel drops errors about other traffic before they wake the tool; with
// the small assembler that builds them.
#pragma once

#include "records.h"

#ifdef __linux__
#include <linux/filter.h>

#include <vector>

// Keeps exactly the messages that quotes_probe keeps, reading the same
// offsets of the ICMPv6 message.
std::vector<sock_filter> reply_program(const reply_filter& filter);
// The same for ipv4_added_bytes, over a raw IPv4 socket's datagrams.
std::vector<sock_filter> ipv4_reply_program(const reply_filter& filter);
#endif
