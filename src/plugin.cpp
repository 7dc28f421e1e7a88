/*
 * Runs check_pmtu6 as a monitoring plugin: it reads the command line, runs one path discovery
 * under an alarm, and prints a status line with performance data, exiting with the status's
 * number. read_command_line fills check_options, and run_check arms the timeout only once the
 * command line asks for a check. status_of and status_report then turn the path_finding into the
 * exit code and the text. The SIGALRM handler and say share the flag finishing: once say sets it,
 * an expiring alarm no longer writes its own line.
 */
#include "plugin.h"

#include "confined.h"
#include "failure.h"
#include "startup.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <span>

#ifndef PMTU6_VERSION
#define PMTU6_VERSION "unknown"
#endif

namespace {

constexpr std::string_view label = "PMTU6 ";
// Every UNKNOWN line starts with this, whether for a bad command line, the timeout, or a failure
// reported through tell_failures_after.
constexpr const char* unknown_prefix = "PMTU6 UNKNOWN - ";
constexpr std::string_view usage =
    "Usage: check_pmtu6 -H host [-w range] [-c range] [-t seconds]\n";
constexpr std::string_view help =
    "check_pmtu6 " PMTU6_VERSION ": the path MTU towards one IPv6 host, for a monitoring engine.\n"
    "\n"
    "It probes as pmtu6 does. Where probes above some size vanish without a Packet\n"
    "Too Big (a black hole), it probes 1280 bytes, the size every IPv6 path must\n"
    "carry, and then finds with probes alone the largest size that gets through.\n"
    "\n"
    "Options:\n"
    " -H, --hostname HOST      the host: an IPv6 address or a name that has one\n"
    " -w, --warning RANGE      WARNING when the path MTU alerts in RANGE\n"
    " -c, --critical RANGE     CRITICAL when the path MTU alerts in RANGE\n"
    " -t, --timeout SECONDS    UNKNOWN after that long (default 30)\n"
    " -V, --version            the version\n"
    " -h, --help               this text\n"
    "\n"
    "RANGE is [@][start:][end], as in the Monitoring Plugins guidelines: a value\n"
    "outside start..end alerts (inside, with @); start is 0 unless given, end\n"
    "infinite, ~ minus infinity. So 1400: alerts below 1400, and a bare number\n"
    "alerts ABOVE it: -w 1400 warns of every path wider than 1400 bytes, which is\n"
    "seldom what is meant. For example: -w 1400: -c 1280:\n"
    "\n"
    "States: OK, WARNING or CRITICAL by the thresholds once the host answers;\n"
    "CRITICAL for a black hole, for an error other than Packet Too Big (such as\n"
    "unreach-admin), and when nothing answers at any size, 1280 included; UNKNOWN\n"
    "for a bad command line, a host that does not resolve, a failed setup (such as\n"
    "no privilege for raw sockets) and an expired timeout.\n";

// The option letters and names; all but -V and -h take a value.
struct option {
    char letter;
    std::string_view name;
};
constexpr option options_known[] = {{'H', "hostname"}, {'w', "warning"}, {'c', "critical"},
                                    {'t', "timeout"},  {'V', "version"}, {'h', "help"}};

bool takes_value(char letter)
{
    return letter != 'V' && letter != 'h';
}

// Seconds from 1 on: digits only.
std::optional<unsigned> parse_seconds(std::string_view text)
{
    unsigned seconds = 0;
    // At most six digits keep the total within 999999, so the sum cannot overflow an unsigned.
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero is refused: "30" gives 30, while "0" or "3s" gives nothing.
    return seconds > 0 ? std::optional(seconds) : std::nullopt;
}

command_line bad(command_line line, std::initializer_list<std::string_view> words)
{
    // Any problem makes the whole request invalid, and the words are joined into the message shown
    // after the UNKNOWN prefix.
    line.what = asked_for::nothing_valid;
    for (const std::string_view word : words) {
        line.problem.append(word);
    }
    return line;
}

// One option with its value: false when the value is not one.
bool apply(check_options& options, char letter, const char* value)
{
    const std::string_view text = value;
    switch (letter) {
    case 'H':
        options.host = value;
        return !text.empty();
    case 'w':
        options.warning = parse_range(text);
        // The text is kept as given so that the performance data can repeat the thresholds
        // verbatim.
        options.warning_text = text;
        return options.warning.has_value();
    case 'c':
        options.critical = parse_range(text);
        options.critical_text = text;
        return options.critical.has_value();
    // Only -t reaches here, since apply is called only for letters that take a value; a bad number
    // leaves the previous timeout in place.
    default: {
        const auto seconds = parse_seconds(text);
        options.timeout = seconds.value_or(options.timeout);
        return seconds.has_value();
    }
    }
}

}  // namespace

command_line read_command_line(int argc, char** argv)
{
    command_line line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const option* found = nullptr;
        const char* value = nullptr;
        // Long form: "--timeout=10" splits at the first '=', while "--timeout" alone takes its
        // value from the next word.
        if (word.size() > 2 && word.starts_with("--")) {
            const std::size_t equals = std::min(word.find('='), word.size());
            const std::string_view name(word.data() + 2, equals - 2);
            for (const option& o : options_known) {
                // Names are compared whole, so an abbreviation such as --host finds nothing.
                found = o.name == name ? &o : found;
            }
            if (equals < word.size()) {
                value = argv[i] + equals + 1;
            }
        } else if (word.size() >= 2 && word[0] == '-' && word != "--") {
            for (const option& o : options_known) {
                found = o.letter == word[1] ? &o : found;
            }
            if (word.size() > 2) {
                value = argv[i] + 2;
            }
        } else {
            return bad(line, {"unexpected operand: ", word});
        }
        if (found == nullptr) {
            return bad(line, {"unknown option: ", word});
        }
        if (!takes_value(found->letter)) {
            if (value != nullptr) {
                return bad(line, {"-", std::string_view(&found->letter, 1), " takes no value"});
            }
            // Help or version answers at once, and any words after it are ignored.
            line.what = found->letter == 'h' ? asked_for::help : asked_for::version;
            return line;
        }
        // Without an attached value the next word is consumed, whatever it looks like: "-H -w"
        // makes "-w" the host.
        if (value == nullptr && ++i < argc) {
            value = argv[i];
        }
        const std::string_view letter(&found->letter, 1);
        if (value == nullptr) {
            return bad(line, {"-", letter, " needs a value"});
        }
        if (!apply(line.options, found->letter, value)) {
            return bad(line, {"invalid value for -", letter, ": ", value});
        }
    }
    // Only -H is required; warning and critical may stay unset, and the timeout keeps the value
    // check_options starts with.
    if (line.options.host == nullptr) {
        return bad(line, {"no host: -H is required"});
    }
    return line;
}

plugin_status status_of(const path_finding& found, const check_options& options)
{
    // Every finding other than reached is CRITICAL; the thresholds judge only a size the host
    // answered at.
    if (found.how != finding::reached) {
        return plugin_status::critical;
    }
    return status_by_thresholds(found.size, options.warning, options.critical);
}

namespace {

// Indexed by the numeric plugin_status, so this order must match it: 0 OK to 3 UNKNOWN, as the
// exit codes run.
constexpr std::array<std::string_view, 4> status_words = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

std::span<const hop_report> kept_reports(const probe_state& state)
{
    return {state.hops.data(), static_cast<std::size_t>(state.hop_count)};
}

// The Packet Too Big reports among them, in pmtu6's words: " (R 1480)".
void append_too_big(status_text& text, const probe_state& state)
{
    line_text reports;
    // Copies only the Packet Too Big reports, those with a positive MTU, so print_hops shows each
    // as address and size and leaves out errors and the final answer.
    std::array<hop_report, max_hops> too_big{};
    std::size_t count = 0;
    for (const hop_report& hop : kept_reports(state)) {
        if (hop.mtu > 0) {
            too_big[count++] = hop;
        }
    }
    print_hops(reports, std::span(too_big).first(count));
    if (count > 0) {
        text.append(" ");
        text.append(reports.view());
    }
}

std::string_view without_newline(std::string_view line)
{
    // result_line ends with a newline, which the status line must drop to carry the performance
    // data on the same line.
    line.remove_suffix(line.ends_with('\n') ? 1 : 0);
    return line;
}

// Seconds, to the microsecond.
void append_seconds(status_text& text, std::int64_t microseconds)
{
    text.append(static_cast<std::int32_t>(microseconds / 1000000));
    text.append(".");
    const auto fraction = static_cast<std::int32_t>(microseconds % 1000000);
    // Pads the fraction to six digits: 5000 µs gives "0." then two zeros then 5000, so "0.005000".
    // Because place stops above 1, a zero fraction gets five zeros and then its own 0.
    for (std::int32_t place = 100000; place > 1 && fraction < place; place /= 10) {
        text.append("0");
    }
    text.append(fraction);
}

}  // namespace

status_text status_report(const path_finding& found, const check_options& options,
                          std::int64_t microseconds)
{
    const plugin_status status = status_of(found, options);
    const std::string_view host = found.target.data();
    // Built for every finding: reached shows it on the status line, and error appends it whole as
    // a second line.
    const line_text line = result_line(found.state);
    status_text text;
    text.append(label);
    text.append(status_words[static_cast<std::size_t>(status)]);
    text.append(" - ");
    switch (found.how) {
    case finding::reached:
        text.append(without_newline(line.view()));
        break;
    case finding::black_hole:
        text.append("black hole: packets above ");
        text.append(found.size);
        text.append(" bytes to ");
        text.append(host);
        text.append(" vanish without a Packet Too Big");
        append_too_big(text, found.state);
        break;
    case finding::error: {
        // Takes the report that ended the probing as the last kept one, so hop_count must be at
        // least 1 here.
        const hop_report& last =
            found.state.hops[static_cast<std::size_t>(found.state.hop_count - 1)];
        // The keyword alone: describe_error puts an address and a blank first.
        const error_text described = describe_error("", last.type, last.code);
        std::string_view keyword = described.view();
        keyword.remove_prefix(1);
        text.append(keyword);
        text.append(" from ");
        text.append(last.address.data());
        break;
    }
    case finding::no_answer:
        text.append("no answer from ");
        text.append(host);
        text.append(" at any size, 1280 included");
        append_too_big(text, found.state);
        break;
    case finding::full_list:
        text.append("no answer from ");
        text.append(host);
        text.append(" after ");
        text.append(static_cast<std::int32_t>(max_hops));
        text.append(" reports");
        break;
    }
    text.append(" |");
    // The performance data follows the plugin format label=value;warn;crit;min;max, with 1280 and
    // 1500 as the bounds; only findings with a size carry it.
    if (found.how == finding::reached || found.how == finding::black_hole) {
        text.append(" pmtu=");
        text.append(found.size);
        text.append("B;");
        text.append(options.warning_text);
        text.append(";");
        text.append(options.critical_text);
        text.append(";1280;1500");
    }
    text.append(" time=");
    append_seconds(text, microseconds);
    text.append("s\n");
    if (found.how == finding::black_hole) {
        // A second line traces the search, for example "search: 1500 vanished, 1480 passed".
        text.append("search:");
        for (std::size_t i = 0; i < found.search.step_count; ++i) {
            const search_step& step = found.search.steps[i];
            text.append(i == 0 ? " " : ", ");
            text.append(step.size);
            text.append(step.passed ? " passed" : " vanished");
        }
        text.append("\n");
    } else if (found.how == finding::error) {
        text.append(line.view());
    }
    return text;
}

namespace {

// Said when -t expires, unless the status line is already on its way out.
std::array<char, 64> timeout_line{};
// Set by arm_timeout before the alarm exists, so the handler only reads it.
std::size_t timeout_length = 0;
// Written by say before its output and read by the handler; being a volatile sig_atomic_t, it is
// read and written whole between the signal and the main flow.
volatile sig_atomic_t finishing = 0;

void time_is_up(int /*signal*/)
{
    // Once say has started, the alarm is ignored and the real line finishes. Otherwise the
    // prepared line goes out and the process ends at once with UNKNOWN, skipping exit handlers.
    if (finishing == 0) {
        [[maybe_unused]] const ssize_t wrote =
            write(STDOUT_FILENO, timeout_line.data(), timeout_length);
        _exit(static_cast<int>(plugin_status::unknown));
    }
}

// The alarm covers everything after the command line, the name lookup too.
void arm_timeout(unsigned seconds)
{
    // The message is formatted here, outside the handler, so the handler needs nothing but write
    // and _exit.
    bounded_text<64> said;
    said.append(unknown_prefix);
    said.append("timed out after ");
    said.append(static_cast<std::int32_t>(seconds));
    said.append(" s\n");
    std::copy_n(said.view().data(), said.view().size(), timeout_line.data());
    timeout_length = said.view().size();
    struct sigaction on_alarm {};
    on_alarm.sa_handler = time_is_up;
    (void)sigaction(SIGALRM, &on_alarm, nullptr);
    (void)alarm(seconds);
}

int say(std::string_view text, plugin_status status)
{
    // Set first, so that an alarm during the write cannot add a second line.
    finishing = 1;
    (void)write_text(text, STDOUT_FILENO);
    return static_cast<int>(status);
}

}  // namespace

int run_check(int argc, char** argv)
{
    // Taken before everything else, so the reported time covers setup, lookup and probing.
    const auto started = confined_clock();
    open_standard_descriptors();
    ignore_broken_pipe();
    tell_failures_after(unknown_prefix, static_cast<int>(plugin_status::unknown));
    const raw_sockets raw = open_raw_sockets();
    const command_line line = read_command_line(argc, argv);
    switch (line.what) {
    case asked_for::help:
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
    // The alarm starts only for a check, and it also covers the name lookup in set_up_discovery.
    arm_timeout(line.options.timeout);
    const discovery setup = set_up_discovery(raw, line.options.host);
    const path_finding found = find_path(setup);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(confined_clock() - started);
    const status_text text = status_report(found, line.options, took.count());
    // The filter from set_up_discovery is released here, by the caller.
    free(setup.filter);
    // The exit code is recomputed from the same finding, so it matches the word in the text.
    return say(text.view(), status_of(found, line.options));
}
