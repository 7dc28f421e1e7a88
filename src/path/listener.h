// ICMPv6 error listener: the raw ICMPv6 socket that passes only the four
// error types, the raw IPv4 one for this host's own tunnels, and a raw
// probe socket's answers from the target (TCP, Echo); their kernel filters
// attached, the wait for a reply and the reads.
#pragma once

#include "path/records.h"

#include <sys/types.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::size_t receive_buffer_bytes = 1500;
inline constexpr std::chrono::milliseconds reply_wait{2000};

// The raw ICMPv6 socket, or the errno of its failure. It is the one step that
// needs privilege, so it comes first; the failure is reported in its turn.
// It lets nothing through until open_listener sets its type filter, so that
// nothing queues while the host's name is resolved.
struct raw_socket {
    int fd = -1;
    int error = 0;
};
raw_socket open_raw_socket();

// The raw IPv4 socket for ICMP, on Linux, opened with the privilege like the
// raw ICMPv6 socket and letting nothing through yet; -1 where it cannot be
// had, and the tool then does without it.
int open_ipv4_listener();

// The raw socket a method's probes leave by (TCP, Echo), opened with the
// privilege like the others and letting nothing through yet.
struct probe_method;
raw_socket open_answer_socket(const probe_method& method);

// Reports a raw socket that could not be opened, or installs its type filter;
// either failure ends the process.
int open_listener(raw_socket raw);

// Where the system can, drops in the kernel every message that does not
// quote a probe, so that errors about other traffic neither wake the tool
// nor crowd its replies out of the queue. Then discards whatever is queued:
// nothing that came before the first probe is a reply. Failures change
// nothing: the match rule still holds. `scan`: the probes may leave wrapped
// in this host's own tunnel, so the kernel's filter looks behind outer
// headers for them too.
void keep_only_replies(int listener, const reply_filter& filter, bool scan = true);
// The same for the IPv4 listener, where there is one: only "destination
// unreachable" passes its type filter, only a reply its kernel filter.
void keep_only_ipv4_replies(int ipv4_listener, const reply_filter& filter);

// From here on a raw probe socket passes only what may be the target's own
// answer to a probe (its kernel filter where the system has one), and what
// queued before is discarded.
void keep_only_answers(int answer_socket, const reply_filter& filter);

// The sockets a reply may come on: the listeners, and the raw probe socket
// that the target answers on; -1 for one there is not.
struct reply_sockets {
    int icmp6 = -1;
    int ipv4 = -1;
    int answers = -1;
};

// Waits until `deadline`, at most 2 s from now when none is given, in one
// wait on every socket; says which holds a reply.
enum class reply_on { none, icmp6, icmp4, answer };
reply_on
wait_for_replies(const reply_sockets& sockets, const reply_filter& filter,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
bool wait_for_reply(int listener, const reply_filter& filter,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
hop_report read_reply(int listener, const reply_filter& filter);
hop_report read_ipv4_reply(int ipv4_listener, const reply_filter& filter);
// The target's own answer: "reached", for the probe it answers.
hop_report read_answer(int answer_socket, const reply_filter& filter);

// The hop limit an IPV6_HOPLIMIT item of a received message's control data
// carries; 0 where there is none.
std::uint8_t hop_limit_from_control(const msghdr& message);
