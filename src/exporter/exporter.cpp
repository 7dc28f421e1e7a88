/*
 * An HTTP exporter that runs each path MTU probe in a process of its own and answers the request
 * with that probe's metrics, all on one thread. libmicrohttpd is started without a thread of its
 * own, so the loop in serve_with polls the stop pipe, the server's descriptors and each running
 * probe's result pipe together, then calls MHD_run. A /probe request takes a free slot, starts its
 * probe and has its connection suspended. When the probe's pipe has a result, or its deadline
 * passes, finish stores the metrics in the request and resumes the connection, and the next call
 * of handle answers with them. first_line allocates each request and finished frees it; `unsent`
 * counts the answered requests still between those two, so that stopping can let them go out
 * first.
 */
#include "exporter/exporter.h"

#include "process/confined.h"
#include "exporter/metrics.h"
#include "process/privileges.h"
#include "process/serving_user.h"
#include "exporter/prober.h"
#include "process/startup.h"
#include "process/words.h"

#include <sys/types.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef PMTU6_VERSION
#define PMTU6_VERSION "unknown"
#endif

namespace {

using std::chrono::steady_clock;

// Printed after the reason whenever the command line cannot be used.
constexpr const char* usage =
    "Usage: pmtu6_exporter [--web.listen-address=[HOST]:PORT] [--probe.max-concurrent=N]\n"
    "                      [--user=USER]\n";
constexpr const char* help =
    "pmtu6_exporter " PMTU6_VERSION ": path MTU probes for Prometheus, in the blackbox pattern.\n"
    "\n"
    "  GET /probe?target=HOST[&probe=udp|tcp|icmp][&port=N]\n"
    "      probes HOST as check_pmtu6 does and answers with probe_success,\n"
    "      probe_duration_seconds, probe_path_mtu_bytes, probe_path_mtu_black_hole\n"
    "      and probe_path_mtu_too_big_bytes, within the scrape's timeout\n"
    "  GET /probe?target=HOST&probe=server[&port=N][&path=PATH]\n"
    "      tests whether HOST acts on a Packet Too Big, as check_pmtu6 -S does\n"
    "  GET /metrics   the exporter's own metrics\n"
    "\n"
    "Flags:\n"
    "  --web.listen-address=[HOST]:PORT   where to listen (:9796, every address)\n"
    "  --probe.max-concurrent=N           probes at once, beyond which 503 (64)\n"
    "  --user=USER                        started as root: who to run as once it\n"
    "                                     listens (nobody)\n"
    "  --version, --help\n";
constexpr const char* page =
    "<!DOCTYPE html>\n<html><head><title>pmtu6 exporter</title></head><body>\n"
    "<h1>pmtu6 exporter</h1>\n"
    "<p>The path MTU towards IPv6 hosts, and the black holes in front of them.</p>\n"
    "<ul>\n<li><a href=\"probe?target=::1\">Probe ::1</a></li>\n"
    "<li><a href=\"probe?target=::1&amp;probe=icmp\">Probe ::1 by ICMPv6 Echo</a></li>\n"
    "<li><a href=\"metrics\">The exporter's own metrics</a></li>\n</ul>\n</body></html>\n";
// The Prometheus text format; it is also the type of a HEAD's empty answer, so a HEAD tells how a
// GET would be answered.
constexpr const char* metrics_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* plain_type = "text/plain; charset=utf-8";

// One HTTP request, from its first line to its answer: libmicrohttpd's
// closure for the connection while it lasts.
struct request {
    // Copied when the first line is read. A URI of the buffer's full size or more is flagged even
    // where it would just fit, and handle refuses it with 414 before anything is parsed.
    bounded_text<longest_uri> uri;
    bool uri_too_long = false;
    // The probe's deadline is this plus its budget, and its reported duration is measured from
    // here as well.
    steady_clock::time_point started;
    // Waiting for its probe, while one runs; then answered with its metrics.
    bool waiting = false;
    // Set only by finish: from then on handle answers with `body`, and finished takes the request
    // out of `unsent`.
    bool answered = false;
    metrics_text body;
};

// One of --probe.max-concurrent places for a running probe; it is free while `asked` is null, and
// finish resets it to that.
struct probe_slot {
    running_probe probe;
    request* asked = nullptr;
    MHD_Connection* connection = nullptr;
    steady_clock::time_point deadline;
};

// Shared by every libmicrohttpd callback through the closure pointer they are all registered with.
struct exporter_state {
    probe_slot* slots = nullptr;
    unsigned slot_count = 0;
    exporter_counts counts;
    // Requests whose probe ended, until their answer has gone.
    unsigned unsent = 0;
};

// The signal that ends the loop, through a pipe its wait watches.
int stop_pipe[2] = {-1, -1};

// A single write is all the handler does. The pipe's write end is non-blocking, so a full pipe
// cannot hang the handler, and the byte already waiting there is enough to stop the loop.
void on_stop(int /*signal*/)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t wrote = write(stop_pipe[1], &byte, 1);
}

// The URI log callback runs when the request line arrives, before handle, and what it returns
// becomes handle's `*per_request` and finished's `*closure`. On a failed allocation it returns
// null, and handle then answers MHD_NO, which closes the connection.
void* first_line(void* /*state*/, const char* uri, MHD_Connection* /*connection*/)
{
    void* memory = std::malloc(sizeof(request));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* asked = new (memory) request{};
    asked->started = confined_clock();
    const std::string_view text = uri;
    asked->uri_too_long = text.size() >= asked->uri.chars.size();
    asked->uri.append(text);
    return asked;
}

// Runs once for each request, however it ended. An answered request leaves `unsent` here whether
// its answer was sent or dropped, so the drain after stopping always ends.
void finished(void* closure_of_state, MHD_Connection* /*connection*/, void** closure,
              MHD_RequestTerminationCode /*why*/)
{
    auto* asked = static_cast<request*>(*closure);
    *closure = nullptr;
    if (asked != nullptr && asked->answered) {
        --static_cast<exporter_state*>(closure_of_state)->unsent;
    }
    std::free(asked);
}

// MHD_RESPMEM_MUST_COPY lets the body be a temporary or stack text, as refuse_request and /metrics
// pass. The response is destroyed right away because the queued connection holds its own reference
// to it; a null response gives MHD_NO, which closes the connection.
MHD_Result answer(MHD_Connection* connection, unsigned status, std::string_view body,
                  const char* type)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The reason and a newline, cut at 256 characters, as a plain-text body.
MHD_Result refuse_request(MHD_Connection* connection, unsigned status, std::string_view why)
{
    bounded_text<256> line;
    line.append(why);
    line.append("\n");
    return answer(connection, status, line.view(), plain_type);
}

// Starts a probe for /probe, or says why not. HEAD only asks whether the
// query is good: it is answered at once, without a probe.
MHD_Result start(exporter_state& state, MHD_Connection* connection, request& asked,
                 std::string_view query, bool head)
{
    // A bad query is refused before any slot is sought, so a malformed scrape never holds a place
    // or starts a process.
    const probe_order order = read_probe_query(query);
    if (!order.problem.view().empty()) {
        return refuse_request(connection, MHD_HTTP_BAD_REQUEST, order.problem.view());
    }
    if (head) {
        return answer(connection, MHD_HTTP_OK, "", metrics_type);
    }
    // Prometheus sends its scrape timeout in this header. A header that is present but not a
    // number of seconds is refused rather than replaced by a default.
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                     "X-Prometheus-Scrape-Timeout-Seconds");
    const auto budget =
        probe_budget(header != nullptr ? std::optional<std::string_view>(header) : std::nullopt);
    if (!budget) {
        return refuse_request(connection, MHD_HTTP_BAD_REQUEST,
                              "X-Prometheus-Scrape-Timeout-Seconds is not a number of seconds");
    }
    // The first slot with no request is taken; the loop's condition ends it as soon as one is
    // found.
    probe_slot* free_slot = nullptr;
    for (unsigned i = 0; i < state.slot_count && free_slot == nullptr; ++i) {
        free_slot = state.slots[i].asked == nullptr ? &state.slots[i] : nullptr;
    }
    if (free_slot == nullptr) {
        return refuse_request(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                              "too many probes at once (--probe.max-concurrent)");
    }
    free_slot->probe = start_probe(order, asked.started + *budget);
    // A negative pid means no process was made. The slot is not claimed yet, so it stays free, and
    // errno's reason goes back with a 500.
    if (free_slot->probe.pid < 0) {
        bounded_text<128> why;
        why.append("no process for the probe: ");
        why.append(std::strerror(errno));
        return refuse_request(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, why.view());
    }
    // Claimed only once its process exists. Suspending keeps libmicrohttpd from calling handle for
    // this connection until finish resumes it.
    free_slot->asked = &asked;
    free_slot->connection = connection;
    free_slot->deadline = asked.started + *budget;
    asked.waiting = true;
    ++state.counts.in_flight;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

// libmicrohttpd calls this more than once for a request, and the order of the checks follows those
// calls. The answered check comes first, so the call after a resume answers with the probe's
// metrics. An upload is discarded by reporting it consumed, and a request already waiting is left
// alone.
MHD_Result handle(void* closure, MHD_Connection* connection, const char* /*url*/,
                  const char* method, const char* /*version*/, const char* /*upload*/,
                  std::size_t* upload_size, void** per_request)
{
    auto& state = *static_cast<exporter_state*>(closure);
    auto* asked = static_cast<request*>(*per_request);
    if (asked == nullptr) {
        return MHD_NO;  // no memory for it
    }
    if (asked->answered) {
        return answer(connection, MHD_HTTP_OK, asked->body.view(), metrics_type);
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // a body is not read
        return MHD_YES;
    }
    if (asked->waiting) {
        return MHD_YES;
    }
    const std::string_view verb = method;
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
        return refuse_request(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only");
    }
    if (asked->uri_too_long) {
        return refuse_request(connection, MHD_HTTP_URI_TOO_LONG, "the URI is too long");
    }
    const std::string_view uri = asked->uri.view();
    // find gives npos where there is no '?', which min turns into the length. "/probe?target=::1"
    // gives mark 6, path "/probe" and query "target=::1"; "/metrics" gives mark 8, the full
    // length, and an empty query.
    const std::size_t mark = std::min(uri.find('?'), uri.size());
    const std::string_view path = slice(uri, 0, mark);
    const std::string_view query = mark < uri.size() ? slice(uri, mark + 1) : "";
    if (path == "/probe") {
        return start(state, connection, *asked, query, verb == MHD_HTTP_METHOD_HEAD);
    }
    if (path == "/metrics") {
        return answer(connection, MHD_HTTP_OK, exporter_metrics(state.counts).view(), metrics_type);
    }
    if (path == "/") {
        return answer(connection, MHD_HTTP_OK, page, "text/html; charset=utf-8");
    }
    return refuse_request(connection, MHD_HTTP_NOT_FOUND, "not found: try /probe?target=HOST");
}

// A probe that ended, or whose time ran out: its metrics are its request's
// answer, once the connection is taken up again.
void finish(exporter_state& state, probe_slot& slot, bool timed_out)
{
    // The duration is measured here from the request's start, so the time spent waiting for a slot
    // and for the process counts too, and it replaces whatever `outcome.took` held.
    probe_outcome outcome = end_probe(slot.probe, timed_out);
    request& asked = *slot.asked;
    outcome.took =
        std::chrono::duration_cast<std::chrono::microseconds>(confined_clock() - asked.started);
    ++state.counts.probes[static_cast<std::size_t>(outcome_of(outcome))];
    --state.counts.in_flight;
    asked.body = probe_metrics(outcome);
    asked.answered = true;
    asked.waiting = false;
    ++state.unsent;
    // The resumed connection is handled by the MHD_run that follows in the same loop pass;
    // resetting the slot frees it for the next probe.
    MHD_resume_connection(slot.connection);
    slot = probe_slot{};
}

int listening_socket(const listen_address& address)
{
    addrinfo hints{};
    // With no host named, AF_INET6 and AI_PASSIVE give the IPv6 wildcard; turning off IPV6_V6ONLY
    // below then takes IPv4 as well.
    hints.ai_family = address.host.view().empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // The address parts are bounded texts without a terminator, so they are copied into zeroed
    // arrays that getaddrinfo can read as C strings. Only the first address found is used.
    std::array<char, longest_target + 1> host{};
    std::copy_n(address.host.view().data(), address.host.view().size(), host.data());
    std::array<char, 8> port{};
    std::copy_n(address.port.view().data(), address.port.view().size(), port.data());
    addrinfo* found = nullptr;
    const int looked =
        getaddrinfo(host[0] != '\0' ? host.data() : nullptr, port.data(), &hints, &found);
    if (looked != 0) {
        std::fprintf(stderr, "pmtu6_exporter: --web.listen-address: %s\n", gai_strerror(looked));
        return -1;
    }
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    const int yes = 1;
    const int no = 0;
    if (fd >= 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Every address, IPv4's too, where none was named.
        if (found->ai_family == AF_INET6 && host[0] == '\0') {
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Any of socket, bind or listen failing is reported with errno, and everything allocated so
    // far is released.
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        std::fprintf(stderr, "pmtu6_exporter: listening on %s:%s: %s\n", host.data(), port.data(),
                     std::strerror(errno));
        freeaddrinfo(found);
        if (fd >= 0) {
            (void)close(fd);
        }
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

// What libmicrohttpd waits on: on Linux its epoll descriptor, whatever the
// number of its sockets; elsewhere its sockets, below FD_SETSIZE.
std::size_t watched_by_server(MHD_Daemon* daemon, pollfd* fds, std::size_t room)
{
#ifdef __linux__
    (void)room;
    // On Linux one epoll descriptor stands for all of libmicrohttpd's sockets, so `room` does not
    // matter there.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr) {
        return 0;
    }
    fds[0] = {info->epoll_fd, POLLIN, 0};
    return 1;
#else
    fd_set reads;
    fd_set writes;
    fd_set errors;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&errors);
    MHD_socket most = 0;
    std::size_t count = 0;
    // Only sockets below FD_SETSIZE can be reported, and no more than `room` of them are taken.
    if (MHD_get_fdset2(daemon, &reads, &writes, &errors, &most, FD_SETSIZE) == MHD_YES) {
        for (int fd = 0; fd <= most && count < room; ++fd) {
            const short events = static_cast<short>((FD_ISSET(fd, &reads) ? POLLIN : 0) |
                                                    (FD_ISSET(fd, &writes) ? POLLOUT : 0));
            if (events != 0) {
                fds[count++] = {fd, events, 0};
            }
        }
    }
    return count;
#endif
}

// The stop pipe, the server's descriptors and the probes' pipes, and how
// long the wait may last.
std::size_t watched(MHD_Daemon* daemon, const exporter_state& state, pollfd* fds, std::size_t room,
                    int& milliseconds)
{
    std::size_t count = 0;
    // The stop pipe is always first, because the serve loop reads fds[0] for it.
    fds[count++] = {stop_pipe[0], POLLIN, 0};
    // The server gets the room left after one place for each slot, so every probe's pipe always
    // fits.
    count += watched_by_server(daemon, fds + count, room - count - state.slot_count);
    MHD_UNSIGNED_LONG_LONG mhd_wait = 0;
    // libmicrohttpd's own timeout, capped at 60 seconds, or 60 seconds when it has none. Each
    // running probe can shorten it: with 30000 ms from the server and a deadline 1234.2 ms away,
    // ceil gives 1235, which becomes the wait. A deadline already past gives 0.
    long long wait = MHD_get_timeout(daemon, &mhd_wait) == MHD_YES
                         ? static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_wait, 60000))
                         : 60000;
    const auto now = confined_clock();
    for (unsigned i = 0; i < state.slot_count && count < room; ++i) {
        const probe_slot& slot = state.slots[i];
        if (slot.asked != nullptr) {
            fds[count++] = {slot.probe.result, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(slot.deadline - now);
            wait = std::min<long long>(wait, std::max<long long>(left.count(), 0));
        }
    }
    milliseconds = static_cast<int>(wait);
    return count;
}

// Serves until a signal stops it, with its probes' slots and the room to
// wait on every descriptor; started as `root`, as its user once it listens.
int serve_with(const exporter_options& options, exporter_state& state, pollfd* fds,
               std::size_t room, bool root)
{
    if (pipe(stop_pipe) != 0) {
        std::perror("pmtu6_exporter");
        return 1;
    }
    for (unsigned i = 0; i < state.slot_count; ++i) {
        // The slots' memory comes from calloc, so each slot is constructed here before use.
        new (&state.slots[i]) probe_slot{};
    }
    for (const int fd : stop_pipe) {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    for (const int signal : {SIGTERM, SIGINT}) {
        (void)sigaction(signal, &stop, nullptr);
    }
    // It has no configuration to read again: a reload changes nothing.
    (void)signal(SIGHUP, SIG_IGN);
    // The listener is bound before privileges are dropped, so a root start can take any port.
    const int listener = listening_socket(options.address);
    if (listener < 0) {
        return 1;
    }
    // Root may bind any port; then nothing of it is kept but the raw
    // socket capability, permitted, for the probes.
    if (root) {
        const int error = run_as(options.user);
        if (error != 0) {
            std::fprintf(stderr, "pmtu6_exporter: running as %s: %s\n", options.user,
                         error == ENOENT ? "no such user" : std::strerror(error));
            (void)close(listener);
            return 1;
        }
    }
#ifdef __linux__
    constexpr unsigned polling = MHD_USE_EPOLL;
    constexpr unsigned connections = 1000;
#else
    constexpr unsigned polling = 0;
    constexpr unsigned connections = FD_SETSIZE - 64;
#endif
    // Suspend and resume are needed by start. No threading flag is given, so libmicrohttpd does
    // its work only inside MHD_run, on this thread.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_ALLOW_SUSPEND_RESUME | polling, 0, nullptr, nullptr, &handle, &state,
        MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_URI_LOG_CALLBACK, &first_line, &state,
        MHD_OPTION_NOTIFY_COMPLETED, &finished, &state, MHD_OPTION_CONNECTION_TIMEOUT, 30U,
        MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<std::size_t>(32768), MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "pmtu6_exporter: the HTTP server did not start\n");
        return 1;
    }
    std::fprintf(
        stderr, "pmtu6_exporter: listening on %.*s:%.*s\n",
        static_cast<int>(options.address.host.view().size()), options.address.host.view().data(),
        static_cast<int>(options.address.port.view().size()), options.address.port.view().data());
    bool stopping = false;
    while (!stopping) {
        int milliseconds = 0;
        const std::size_t count = watched(daemon, state, fds, room, milliseconds);
        (void)poll(fds, count, milliseconds);
        stopping = (fds[0].revents & POLLIN) != 0;
        const auto now = confined_clock();
        // Every running slot is settled first, by its result or, once its deadline or stopping
        // comes, as timed out. MHD_run then answers the resumed connections in the same pass.
        for (unsigned i = 0; i < state.slot_count; ++i) {
            probe_slot& slot = state.slots[i];
            if (slot.asked == nullptr) {
                continue;
            }
            if (read_probe(slot.probe)) {
                finish(state, slot, false);
            } else if (now >= slot.deadline || stopping) {
                finish(state, slot, true);
            }
        }
        (void)MHD_run(daemon);
    }
    // The answers of the probes that stopping ended go out first, for a
    // while.
    const auto until = confined_clock() + std::chrono::seconds(1);
    // Once stopping, every slot has been finished, so only the server's descriptors are left to
    // watch. The stop pipe, at fds[0], is skipped because its byte stays readable and would end
    // each wait at once; each wait is also capped at 50 ms.
    while (state.unsent > 0 && confined_clock() < until) {
        int milliseconds = 0;
        const std::size_t count = watched(daemon, state, fds, room, milliseconds);
        (void)poll(fds + 1, count - 1, std::min(milliseconds, 50));
        (void)MHD_run(daemon);
    }
    MHD_stop_daemon(daemon);
    return 0;
}

int serve(const exporter_options& options, bool root)
{
    exporter_state state;
    state.slot_count = options.max_concurrent;
    state.slots = static_cast<probe_slot*>(std::calloc(state.slot_count, sizeof(probe_slot)));
    // One place for the stop pipe, up to FD_SETSIZE for the server, one for each slot's pipe, and
    // one more.
    const std::size_t room = FD_SETSIZE + state.slot_count + 2;
    auto* fds = static_cast<pollfd*>(std::calloc(room, sizeof(pollfd)));
    int status = 1;
    if (state.slots != nullptr && fds != nullptr) {
        status = serve_with(options, state, fds, room, root);
    } else {
        std::perror("pmtu6_exporter");
    }
    std::free(fds);
    std::free(state.slots);
    return status;
}

}  // namespace

int run_exporter(int argc, char** argv)
{
    // Done before anything else, so the descriptors and signals are in order before any output or
    // socket.
    open_standard_descriptors();
    ignore_broken_pipe();
    // The listening process parses what anyone may send: it keeps the raw
    // socket capability only in its permitted set, for the probes it forks.
    // Started as root, it gives up root only once it listens.
    const bool root = geteuid() == 0;
    if (!root) {
        keep_raw_socket_capability_permitted();
    }
    const exporter_command_line line = read_exporter_command_line(argc, argv);
    // Help and version go to stdout and succeed. An invalid command line gets its reason and the
    // usage on stderr, with status 1.
    switch (line.what) {
    case exporter_asked::help:
        std::fputs(help, stdout);
        return 0;
    case exporter_asked::version:
        std::fputs("pmtu6_exporter " PMTU6_VERSION "\n", stdout);
        return 0;
    case exporter_asked::nothing_valid:
        std::fprintf(stderr, "pmtu6_exporter: %.*s\n%s",
                     static_cast<int>(line.problem.view().size()), line.problem.view().data(),
                     usage);
        return 1;
    case exporter_asked::serve:
        break;
    }
    return serve(line.options, root);
}
