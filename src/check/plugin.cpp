/*
 * Runs check_pmtu6. It opens raw sockets while privileged, drops privilege, and parses the command
 * line. It then either tests a server or probes the path, printing one status line with
 * performance data and exiting with the plugin status. A SIGALRM armed from -t prints a prepared
 * UNKNOWN line unless say has already started writing. The probing gets a deadline a little before
 * the alarm, so its result can be printed first. Thresholds apply only when the probe reached the
 * host; every other ending maps to CRITICAL or UNKNOWN.
 */
#include "check/plugin.h"

#include "process/confined.h"
#include "process/failure.h"
#include "process/privileges.h"
#include "server/server_test.h"
#include "process/startup.h"
#include "process/words.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <span>

#ifndef PMTU6_VERSION
// Builds without a version string still print their help and version lines.
#define PMTU6_VERSION "unknown"
#endif

namespace {

constexpr std::string_view label = "PMTU6 ";
constexpr const char* unknown_prefix = "PMTU6 UNKNOWN - ";
constexpr std::string_view usage = "Usage: check_pmtu6 -H host [-w range] [-c range] "
                                   "[-P udp|tcp|icmp] [-p port] [-t seconds]\n";
constexpr std::string_view help =
    "check_pmtu6 " PMTU6_VERSION ": the path MTU towards one IPv6 host, for a monitoring engine.\n"
    "\n"
    "It probes as pmtu6 does. Where probes above some size vanish without a Packet\n"
    "Too Big (a black hole), it probes 1280 bytes, the size every IPv6 path must\n"
    "carry, and then finds with probes alone the largest size that gets through,\n"
    "the sizes that links and tunnels have first.\n"
    "\n"
    "Options:\n"
    " -H, --hostname HOST      the host: an IPv6 address or a name that has one\n"
    " -w, --warning RANGE      WARNING when the path MTU alerts in RANGE\n"
    " -c, --critical RANGE     CRITICAL when the path MTU alerts in RANGE\n"
    " -P, --probe METHOD       udp (the default): to a closed port, answered by\n"
    "                          Port Unreachable; tcp: a SYN to --port, answered by\n"
    "                          SYN-ACK or RST; icmp: an Echo Request\n"
    " -p, --port PORT          the TCP probes' port (443); alone, it means -P tcp\n"
    " -t, --timeout SECONDS    UNKNOWN after that long (default 30; 10 with -S)\n"
    " -S, --server             test the server instead of the path: does a Packet\n"
    "                          Too Big for 1280 bytes, sent towards it about the\n"
    "                          data it sends on TCP --port, make it resend smaller?\n"
    " -u, --url PATH           with -S, what to ask an HTTP server for (/); on port\n"
    "                          443 the server is asked for its TLS first flight\n"
    " -V, --version            the version\n"
    " -h, --help               this text\n"
    "\n"
    "RANGE is [@][start:][end], as in the Monitoring Plugins guidelines: a value\n"
    "outside start..end alerts (inside, with @); start is 0 unless given, end\n"
    "infinite, ~ minus infinity. So 1400: alerts below 1400, and a bare number\n"
    "alerts ABOVE it: -w 1400 warns of every path wider than 1400 bytes, which is\n"
    "seldom what is meant. For example: -w 1400: -c 1280:\n"
    "\n"
    "Hosts behind a firewall that drops UDP to closed ports answer no UDP probe:\n"
    "probe them the way their traffic travels, -P tcp -p 443 for a web server.\n"
    "\n"
    "States: OK, WARNING or CRITICAL by the thresholds once the host answers;\n"
    "CRITICAL for a black hole, for an error other than Packet Too Big (such as\n"
    "unreach-admin), when nothing answers at any size, 1280 included, and when\n"
    "the host answered and then fell silent; UNKNOWN for a bad command line, a\n"
    "host that does not resolve, a failed setup (such as no privilege for raw\n"
    "sockets) and a timeout that expired before anything was sized.\n";

// getopt_long's: unique prefixes of the long names, NAME=VALUE, and "--".
// A leading '+' stops at the first operand, ':' tells a missing value.
constexpr const char* short_options = "+:H:w:c:t:P:p:Su:Vh";
// The flag pointers are null, so getopt_long returns each long option's short letter and one
// switch handles both spellings.
constexpr option long_options[] = {{"hostname", required_argument, nullptr, 'H'},
                                   {"warning", required_argument, nullptr, 'w'},
                                   {"critical", required_argument, nullptr, 'c'},
                                   {"timeout", required_argument, nullptr, 't'},
                                   {"probe", required_argument, nullptr, 'P'},
                                   {"port", required_argument, nullptr, 'p'},
                                   {"server", no_argument, nullptr, 'S'},
                                   {"url", required_argument, nullptr, 'u'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};

// Marks the line invalid and joins the words into the message printed before the usage text.
command_line bad(command_line line, std::initializer_list<std::string_view> words)
{
    line.what = asked_for::nothing_valid;
    for (const std::string_view word : words) {
        line.problem.append(word);
    }
    return line;
}

// One option with its value: false when the value is not one.
bool apply(check_options& options, char letter, const char* value)
{
    // value is optarg, which is set for every letter that reaches here because each takes a
    // required argument.
    const std::string_view text = value;
    switch (letter) {
    case 'H':
        options.host = value;
        // An empty -H is refused; the pointer itself points into argv.
        return !text.empty();
    case 'w':
        options.warning = parse_range(text);
        // The text is kept even when it does not parse, but the false return then rejects the
        // whole command line.
        options.warning_text = text;
        return options.warning.has_value();
    case 'c':
        options.critical = parse_range(text);
        options.critical_text = text;
        return options.critical.has_value();
    case 'P':
        options.method = method_named(text);
        return options.method != nullptr;
    case 'p': {
        const auto port = whole_number(text, 65535);
        // whole_number's limit keeps a valid port within uint16_t; an invalid one stores 0, but
        // parsing ends before it is used.
        options.port = static_cast<std::uint16_t>(port.value_or(0));
        return port.has_value();
    }
    case 'u':
        options.path = text;
        return is_request_path(text);
    // Only 't' is left among the letters that carry a value. The timeout keeps its previous value
    // when the text is not a whole number up to 999999.
    default: {
        const auto seconds = whole_number(text, 999999);
        options.timeout = seconds.value_or(options.timeout);
        return seconds.has_value();
    }
    }
}

bool takes_no_value(int letter)
{
    return letter == 'V' || letter == 'h' || letter == 'S';
}

}  // namespace

command_line read_command_line(int argc, char** argv)
{
    command_line line;
    start_options_anew();
    bool method_given = false;
    bool port_given = false;
    bool path_given = false;
    bool timeout_given = false;
    for (int letter = 0;
         (letter = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        // optopt is the letter getopt_long complained about; it is 0 for an unknown long option.
        const char shown[] = {static_cast<char>(optopt), '\0'};
        if (letter == ':') {
            return bad(line, {"-", shown, " needs a value"});
        }
        // getopt_long also returns '?' when a flag is given a value, as in --help=x. The flag's
        // letter in optopt tells this case apart from an unknown option.
        if (letter == '?' && takes_no_value(optopt)) {
            return bad(line, {"-", shown, " takes no value"});
        }
        if (letter == '?') {
            // An unknown long option has optopt 0, so the offending word is taken from argv[optind
            // - 1].
            return bad(line, {"unknown option: ", optopt != 0 ? std::string_view("-") : "",
                              optopt != 0 ? shown : argv[optind - 1]});
        }
        if (letter == 'S') {
            // -S takes no value but is not a request for help or version, so it is handled before
            // takes_no_value.
            line.options.server = true;
            continue;
        }
        if (takes_no_value(letter)) {
            // -h or -V replaces the check, but later options are still parsed and must be valid.
            line.what = letter == 'h' ? asked_for::help : asked_for::version;
            continue;
        }
        // These record whether -P, -p, -u or -t appeared, since the option values alone cannot
        // tell a given value from a default.
        method_given = method_given || letter == 'P';
        port_given = port_given || letter == 'p';
        path_given = path_given || letter == 'u';
        timeout_given = timeout_given || letter == 't';
        if (!apply(line.options, static_cast<char>(letter), optarg)) {
            const char given[] = {static_cast<char>(letter), '\0'};
            return bad(line, {"invalid value for -", given, ": ", optarg});
        }
    }
    // The leading '+' stops getopt at the first operand. Any operand is an error, since even the
    // host must come with -H.
    if (optind < argc) {
        return bad(line, {"unexpected operand: ", argv[optind]});
    }
    // Help and version need no host and skip the checks that relate options to each other.
    if (line.what != asked_for::check) {
        return line;
    }
    const method_choice choice =
        choose_method(method_given ? line.options.method : nullptr, port_given);
    line.options.method = choice.method;
    if (choice.problem == method_problem::no_method_for_port) {
        return bad(line, {"-p: no TCP probes on this system"});
    }
    if (choice.problem == method_problem::port_not_taken) {
        return bad(line, {"-p is the port of -P tcp, not of -P ", line.options.method->name});
    }
    if (path_given && !line.options.server) {
        return bad(line, {"-u is the path of -S"});
    }
    if (line.options.server && !server_test_built) {
        return bad(line, {"-S: no server test on this system"});
    }
    // An explicit -P must be tcp with -S; without -P, the method is set to TCP below.
    if (line.options.server && method_given && line.options.method != &tcp_probes) {
        return bad(line, {"-S tests a server by TCP, not by -P ", line.options.method->name});
    }
    if (line.options.server) {
        line.options.method = &tcp_probes;
        // -S has its own default timeout unless -t was given.
        line.options.timeout = timeout_given ? line.options.timeout : default_server_timeout;
    }
    if (line.options.host == nullptr) {
        return bad(line, {"no host: -H is required"});
    }
    return line;
}

plugin_status status_of(const path_finding& found, const check_options& options)
{
    // A timed-out finding sized nothing, so it gets no OK, WARNING or CRITICAL.
    if (found.how == finding::timed_out) {
        return plugin_status::unknown;
    }
    if (found.how != finding::reached) {
        // Errors, black holes and silence are critical, whatever the thresholds.
        return plugin_status::critical;
    }
    return status_by_thresholds(found.size, options.warning, options.critical);
}

namespace {

// Indexed by plugin_status, whose values 0 to 3 follow this order.
constexpr std::array<std::string_view, 4> status_words = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

}  // namespace

timeout_text timed_out_line(unsigned seconds)
{
    timeout_text said;
    said.append(unknown_prefix);
    said.append("timed out after ");
    said.append(static_cast<std::int32_t>(seconds));
    said.append(" s\n");
    return said;
}

std::chrono::steady_clock::duration search_time(unsigned seconds)
{
    // The line must be out before the alarm.
    const std::chrono::steady_clock::duration limit = std::chrono::seconds(seconds);
    // Keeps back 500 ms, or a tenth of the limit when that is shorter. So -t 30 leaves 29.5 s to
    // probe, -t 2 leaves 1.8 s, and -t 0 leaves nothing.
    return limit - std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(500),
                                                                 limit / 10);
}

status_text status_report(const path_finding& found, const check_options& options,
                          std::int64_t microseconds)
{
    if (found.how == finding::timed_out) {
        status_text text;
        text.append(timed_out_line(options.timeout).view());
        return text;
    }
    const plugin_status status = status_of(found, options);
    const line_text line = result_line(found.state);
    status_text text;
    text.append(label);
    text.append(status_words[static_cast<std::size_t>(status)]);
    text.append(" - ");
    text.append(finding_text(found, {"-P ", " -p "}).view());
    text.append(" |");
    // A size appears only for the endings that measured one. The warn and crit fields echo the
    // ranges as given, with min 1280 and max 1500.
    if (found.how == finding::reached || found.how == finding::black_hole) {
        text.append(" pmtu=");
        text.append(found.size);
        text.append("B;");
        text.append(options.warning_text);
        text.append(";");
        text.append(options.critical_text);
        text.append(";1280;1500");
    }
    // A negative hop is left out, and a hop is shown only for a black hole.
    if (const std::int32_t hop = last_hop_reached(found.place);
        found.how == finding::black_hole && hop >= 0) {
        text.append(" hop=");
        text.append(hop);
    }
    text.append(" time=");
    append_seconds(text, microseconds);
    text.append("s\n");
    if (found.how == finding::black_hole) {
        text.append("search:");
        // The long output lists each settled size in order, for example "search: 1390 passed, 1445
        // vanished".
        for (std::size_t i = 0; i < found.search.step_count; ++i) {
            const search_step& step = found.search.steps[i];
            text.append(i == 0 ? " " : ", ");
            text.append(step.size);
            text.append(step.passed ? " passed" : " vanished");
        }
        text.append("\n");
    } else if (found.how == finding::error) {
        // For an error, the probe loop's result line shows the hops and the error report.
        text.append(line.view());
    }
    return text;
}

status_text server_report(const server_finding& found, std::int64_t microseconds)
{
    const int state = server_state(found.status);
    const server_watch& watch = found.watch;
    status_text text;
    text.append(label);
    text.append(status_words[static_cast<std::size_t>(state)]);
    text.append(" - ");
    text.append(server_words(found, "-u").view());
    // An UNKNOWN server result carries no performance data.
    if (state == static_cast<int>(plugin_status::unknown)) {
        text.append("\n");
        return text;
    }
    text.append(" |");
    // The delay runs from the Packet Too Big to the moment the server shrank, so it is shown only
    // for the statuses where it did shrink.
    if (found.status == server_status::honoured || found.status == server_status::late) {
        text.append(" delay=");
        append_seconds(text, (watch.shrunk_at - watch.too_big_at).count());
        text.append("s");
    }
    if (watch.largest > 0) {
        text.append(" size=");
        text.append(watch.largest);
        text.append("B");
    }
    text.append(" time=");
    append_seconds(text, microseconds);
    text.append("s\n");
    return text;
}

namespace {

// Said when -t expires, unless the status line is already on its way out.
std::array<char, 64> timeout_line{};
// Filled by arm_timeout before the alarm is set, so the handler only reads bytes prepared
// beforehand.
std::size_t timeout_length = 0;
// Set by say before it writes, so a late alarm neither adds a second line nor replaces the exit
// status.
volatile sig_atomic_t finishing = 0;

void time_is_up(int /*signal*/)
{
    // Only write and _exit run here, both async-signal-safe, which bypasses exit handlers and
    // buffered stdout.
    if (finishing == 0) {
        [[maybe_unused]] const ssize_t wrote =
            write(STDOUT_FILENO, timeout_line.data(), timeout_length);
        _exit(static_cast<int>(plugin_status::unknown));
    }
}

// The alarm covers everything after the command line, the name lookup too.
void arm_timeout(unsigned seconds)
{
    const timeout_text said = timed_out_line(seconds);
    // The text is built here, outside the handler, and timed_out_line's 64 bytes fit timeout_line.
    std::copy_n(said.view().data(), said.view().size(), timeout_line.data());
    timeout_length = said.view().size();
    // The mask and flags stay zero, so SA_RESTART is not set.
    struct sigaction on_alarm {};
    on_alarm.sa_handler = time_is_up;
    (void)sigaction(SIGALRM, &on_alarm, nullptr);
    (void)alarm(seconds);
}

int say(std::string_view text, plugin_status status)
{
    // Set before writing, so an alarm from this point on leaves the line and the exit status to
    // this call.
    finishing = 1;
    (void)write_text(text, STDOUT_FILENO);
    return static_cast<int>(status);
}

}  // namespace

int run_check(int argc, char** argv)
{
    const auto started = confined_clock();
    tell_failures_after(unknown_prefix, static_cast<int>(plugin_status::unknown));
    open_standard_descriptors();
    ignore_broken_pipe();
    // Every raw socket a method or the server test may need, with the
    // privilege, which nothing after needs.
    raise_raw_socket_capability();
    // Both sockets are opened before the command line is read, so privilege is gone before any
    // user text is parsed.
    const raw_sockets raw = open_raw_socket_set(true);
    const raw_socket capture = open_capture_socket();
    drop_privileges();
    const command_line line = read_command_line(argc, argv);
    switch (line.what) {
    case asked_for::help:
        // Help and version exit UNKNOWN, since no check ran.
        return say(help, plugin_status::unknown);
    case asked_for::version:
        return say("check_pmtu6 " PMTU6_VERSION "\n", plugin_status::unknown);
    case asked_for::nothing_valid: {
        status_text text;
        text.append(unknown_prefix);
        text.append(line.problem.view());
        text.append("\n");
        text.append(usage);
        return say(text.view(), plugin_status::unknown);
    }
    case asked_for::check:
        break;
    }
    // The alarm is armed only after a valid command line, while the search deadline counts from
    // start-up, so the parsing time is included.
    arm_timeout(line.options.timeout);
    const auto deadline = started + search_time(line.options.timeout);
    if (line.options.server) {
        const server_finding found =
            test_server(raw, capture, {line.options.host, line.options.port, line.options.path},
                        deadline, static_cast<std::int32_t>(line.options.timeout));
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(confined_clock() - started);
        return say(server_report(found, took.count()).view(),
                   static_cast<plugin_status>(server_state(found.status)));
    }
    // The capture socket serves only the server test and is closed before the path is probed.
    if (capture.fd >= 0) {
        (void)close(capture.fd);
    }
    const discovery setup =
        set_up_discovery(raw, line.options.host, *line.options.method, line.options.port);
    const path_finding found = find_path(setup, deadline);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(confined_clock() - started);
    const status_text text = status_report(found, line.options, took.count());
    // The filter is heap memory from the setup and is released once the report has been built.
    free(setup.filter);
    // The exit status matches the word in the line, because both come from status_of.
    return say(text.view(), status_of(found, line.options));
}
