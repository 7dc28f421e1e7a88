/*
 * Runs each probe in a forked child and gets its finding back as raw bytes over a pipe. The child
 * resets signals, makes the pipe its standard output, closes every other descriptor, opens its raw
 * sockets, drops privileges, and runs the server test or path discovery, writing the finding
 * struct whole before _exit. The parent keeps the non-blocking read end. read_probe drains it as
 * bytes arrive, end_probe kills the child on timeout, reaps it and closes the pipe, and
 * outcome_from turns bytes and wait status into a probe_outcome. It keeps a finding only where
 * exactly its size arrived from an exit with 0.
 */
#include "exporter/prober.h"

#include "path/black_hole.h"
#include "process/confined.h"
#include "process/failure.h"
#include "process/privileges.h"
#include "server/server_test.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Every descriptor from `first` on: the exporter's sockets and the other
// probes' pipes are none of this probe's business.
void close_from(int first)
{
#if defined(__linux__) && defined(SYS_close_range)
    // close_range from `first` up to ~0U closes every higher descriptor in one call; where the
    // call is missing or fails, the loop below does the same.
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) {
        return;
    }
#endif
    // The cap of 65536 bounds the loop; where sysconf gives -1, the minimum is -1 and nothing is
    // closed.
    const long most = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = first; fd < most; ++fd) {
        (void)close(fd);
    }
}

// What a probe found, written whole down its pipe: the exit status.
int hand_back(const void* found, std::size_t length)
{
    // A write that fails makes the exit status 1, which the parent reads as no finding.
    return write_text(std::string_view(static_cast<const char*>(found), length), STDOUT_FILENO) == 0
               ? 0
               : 1;
}

[[noreturn]] void probe(const probe_order& order, std::chrono::steady_clock::time_point deadline,
                        int result)
{
#ifdef __linux__
    // Not a moment longer than the exporter that waits for it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Handlers and the signal mask are inherited from the exporter across fork; resetting them
    // lets these signals end the probe as any process.
    for (const int caught : {SIGTERM, SIGINT, SIGHUP}) {
        (void)signal(caught, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    // The pipe is standard output, the only descriptor confinement lets it
    // write to besides standard error; a failed step is said there too.
    if (dup2(result, STDOUT_FILENO) < 0) {
        // Without the pipe as standard output nothing can be handed back, so the parent sees a
        // non-zero exit with no words.
        _exit(1);
    }
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0 && nothing != STDIN_FILENO) {
        (void)dup2(nothing, STDIN_FILENO);
    }
    // Everything above standard error goes, the pipe's original descriptor included, since it now
    // lives on as standard output.
    close_from(STDERR_FILENO + 1);
    tell_failures_after("", 1);

    // The extra byte stays zero, so a target cut to longest_target still ends in a terminator.
    std::array<char, longest_target + 1> host{};
    std::copy_n(order.target.view().data(), std::min(order.target.view().size(), longest_target),
                host.data());
    // The sockets are opened while the capability is effective; every later step, the name lookup
    // included, runs without any privilege.
    raise_raw_socket_capability();
    const raw_sockets raw = open_raw_socket_set(true);
    const raw_socket capture = order.server ? open_capture_socket() : raw_socket{};
    drop_privileges();
    // Keeps hand_back_time before the deadline for the write back: a deadline 9.5 s away leaves
    // the search 9.4 s.
    const auto until = deadline - hand_back_time;
    if (order.server) {
        // The last argument is the seconds left until `until`, rounded up.
        const server_finding found = test_server(
            raw, capture, {host.data(), order.port, order.path.view()}, until,
            static_cast<std::int32_t>(
                std::chrono::ceil<std::chrono::seconds>(until - confined_clock()).count()));
        // The struct's bytes go out as they are; the parent, the same program, copies them back
        // into the same type.
        _exit(hand_back(&found, sizeof found));
    }
    const discovery setup = set_up_discovery(raw, host.data(), *order.method, order.port);
    const path_finding found = find_path(setup, until);
    _exit(hand_back(&found, sizeof found));
}

}  // namespace

running_probe start_probe(const probe_order& order, std::chrono::steady_clock::time_point deadline)
{
    running_probe running;
    running.server = order.server;
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
        return running;
    }
    // What the exporter's standard streams hold must not go out twice.
    (void)fflush(nullptr);
    running.pid = fork();
    if (running.pid == 0) {
        (void)close(ends[0]);
        probe(order, deadline, ends[1]);
    }
    // Saved because close may change errno, and the caller is to see fork's error.
    const int error = errno;
    (void)close(ends[1]);
    if (running.pid < 0) {
        (void)close(ends[0]);
        errno = error;
        return running;
    }
    (void)fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(ends[0], F_SETFL, O_NONBLOCK);
    running.result = ends[0];
    return running;
}

bool read_probe(running_probe& probe)
{
    for (;;) {
        // Past what any probe hands back, the rest is read and dropped.
        std::array<std::uint8_t, 512> spill{};
        const bool room = probe.length < probe.received.size();
        std::uint8_t* into = room ? probe.received.data() + probe.length : spill.data();
        const std::size_t most = room ? probe.received.size() - probe.length : spill.size();
        const ssize_t got = read(probe.result, into, most);
        if (got > 0) {
            probe.length += room ? static_cast<std::size_t>(got) : 0;
            continue;
        }
        // True at end of file or a real error; false where nothing more is there now or the read
        // was interrupted, leaving the caller to come back.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

probe_outcome end_probe(running_probe& probe, bool timed_out)
{
    // A timed-out probe is killed unread; its partial bytes are ignored, since outcome_from checks
    // timed_out first.
    if (timed_out) {
        (void)kill(probe.pid, SIGKILL);
    } else {
        (void)read_probe(probe);
    }
    int status = 0;
    // Retried on EINTR until the child is reaped, so no zombie is left behind.
    while (waitpid(probe.pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)close(probe.result);
    probe.result = -1;
    return outcome_from(std::span(probe.received).first(probe.length), status, timed_out,
                        probe.server);
}

probe_outcome outcome_from(std::span<const std::uint8_t> received, int status, bool timed_out,
                           bool server)
{
    probe_outcome outcome;
    outcome.server_test = server;
    if (timed_out) {
        outcome.end = probe_end::timed_out;
        outcome.why.append("no answer within the scrape's time");
        return outcome;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean && server && received.size() == sizeof(server_finding)) {
        outcome.end = probe_end::found;
        std::memcpy(&outcome.server, received.data(), sizeof outcome.server);
        // A terminator is forced at the end of each received text, whatever the bytes held.
        outcome.server.host.back() = '\0';
        return outcome;
    }
    if (clean && !server && received.size() == sizeof(path_finding)) {
        outcome.end = probe_end::found;
        std::memcpy(&outcome.found, received.data(), sizeof outcome.found);
        // Texts from another process end within their fields, whatever it sent.
        outcome.found.target.back() = '\0';
        for (hop_report& hop : outcome.found.state.hops) {
            hop.address.back() = '\0';
        }
        outcome.found.ended_by.address.back() = '\0';
        // hop_count is clamped to 0 through max_hops and step_count to the steps array, so later
        // loops stay inside their arrays.
        outcome.found.state.hop_count =
            std::clamp<std::int32_t>(outcome.found.state.hop_count, 0, max_hops);
        outcome.found.search.step_count =
            std::min(outcome.found.search.step_count, outcome.found.search.steps.size());
        return outcome;
    }
    // Its first line, each byte below a blank a question mark.
    for (const std::uint8_t byte : received) {
        if (byte == '\n' || outcome.why.length == outcome.why.chars.size()) {
            break;
        }
        const char c = byte < 0x20 || byte >= 0x7f ? '?' : static_cast<char>(byte);
        outcome.why.append(std::string_view(&c, 1));
    }
    // Only where the child wrote nothing: for example, "the probe's process died of signal 9".
    if (outcome.why.view().empty() && WIFSIGNALED(status)) {
        outcome.why.append("the probe's process died of signal ");
        outcome.why.append(static_cast<std::int32_t>(WTERMSIG(status)));
    } else if (outcome.why.view().empty()) {
        outcome.why.append("the probe's process ended without a word");
    }
    return outcome;
}
