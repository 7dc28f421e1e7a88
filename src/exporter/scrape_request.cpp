/*
 * Reads what the network and the command line send: the /probe query into a probe_order, the
 * scrape timeout header into a probe budget, and a listen address into host and port.
 * read_probe_query splits the query on '&' and percent-decodes each name and known value into a
 * bounded buffer, refusing duplicates and bad bytes. Only once every pair is read does it check
 * how they combine: server test, path, method and port. Each refusal returns the order with a
 * one-line problem in which control bytes stand as '?'.
 */
#include "exporter/scrape_request.h"

#include "process/words.h"
#include "server/request.h"
#include "server/server_test.h"

#include <algorithm>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A query's word decoded: %XX escapes, and '+' for a blank as forms send
// it. Nothing where an escape is not one, or a byte is a control byte.
template <std::size_t capacity> std::optional<bounded_text<capacity>> decoded(std::string_view word)
{
    bounded_text<capacity> text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c == '%') {
            // An escape needs two more characters, so "%4" at the end is refused. Where high is
            // -1, word[i + 2] is never read; "%41" gives 'A', and "%0A" decodes but is refused
            // below as a control byte.
            const int high = i + 2 < word.size() ? hex_digit(word[i + 1]) : -1;
            const int low = high >= 0 ? hex_digit(word[i + 2]) : -1;
            if (low < 0) {
                return std::nullopt;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        // A word that decodes longer than capacity is refused whole rather than cut short.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || text.length == capacity) {
            return std::nullopt;
        }
        text.append(std::string_view(&c, 1));
    }
    return text;
}

// The reason, one line: a byte of the query below a blank, as anyone may
// send it, stands as a question mark.
probe_order refused(probe_order order, std::initializer_list<std::string_view> words)
{
    // Cleared first, so these words replace any earlier problem.
    order.problem = {};
    for (const std::string_view word : words) {
        for (const char c : word) {
            const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            order.problem.append(control ? std::string_view("?") : std::string_view(&c, 1));
        }
    }
    return order;
}

}  // namespace

probe_order read_probe_query(std::string_view query)
{
    probe_order order;
    bool target_given = false;
    std::optional<bounded_text<16>> method;
    std::optional<bounded_text<16>> port;
    std::optional<bounded_text<256>> path;
    while (!query.empty()) {
        // find gives npos where there is no '&', and the min turns that into the rest of the
        // query.
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = slice(query, 0, end);
        // Skips the '&' too; the min keeps remove_prefix in range for the last pair.
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.empty()) {
            continue;  // "a&&b", or a trailing '&'
        }
        const std::size_t equals = pair.find('=');
        // Any name fits: one too long to be known is passed over as unknown.
        const auto name = decoded<longest_uri>(slice(pair, 0, std::min(equals, pair.size())));
        const std::string_view value =
            equals < pair.size() ? slice(pair, equals + 1) : std::string_view();
        // A pair with no '=', such as "target" alone, is refused even where its name would be
        // unknown.
        if (!name || equals == std::string_view::npos) {
            return refused(order, {"malformed query: ", slice(pair, 0, 40)});
        }
        const std::string_view key = name->view();
        const bool known = key == "target" || key == "probe" || key == "port" || key == "path";
        if (!known) {
            continue;
        }
        if ((key == "target" && target_given) || (key == "probe" && method) ||
            (key == "port" && port) || (key == "path" && path)) {
            return refused(order, {key, " given twice"});
        }
        if (key == "target") {
            // Two bytes over longest_target leave room for brackets. Decoding never lengthens
            // text, so a value that failed for length must also be over 255 bytes raw, which is
            // what tells too long from malformed.
            const auto target = decoded<longest_target + 2>(value);
            if (!target && value.size() > longest_target + 2) {
                return refused(order, {"target longer than 253 bytes"});
            }
            if (!target) {
                return refused(order, {"malformed target"});
            }
            std::string_view host = target->view();
            // A literal as URIs bracket it.
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                host = slice(host, 1, host.size() - 2);
            }
            if (host.size() > longest_target) {
                return refused(order, {"target longer than 253 bytes"});
            }
            order.target.append(host);
            target_given = true;
        } else if (key == "probe") {
            method = decoded<16>(value);
            if (!method) {
                return refused(order, {"malformed probe"});
            }
        } else if (key == "path") {
            path = decoded<256>(value);
            if (!path || !is_request_path(path->view())) {
                return refused(order, {"malformed path: a path starts with / and has no blank"});
            }
        } else {
            port = decoded<16>(value);
            if (!port) {
                return refused(order, {"malformed port"});
            }
        }
    }
    if (order.target.view().empty()) {
        return refused(order, {"no target: ?target=HOST is required"});
    }
    const probe_method* named = nullptr;
    // The server test goes by TCP, to port 443 unless told.
    order.server = method && method->view() == "server";
    if (order.server && !server_test_built) {
        return refused(order, {"probe=server: no server test on this system"});
    }
    if (path && !order.server) {
        return refused(order, {"path is for probe=server"});
    }
    // A server test without a path asks for "/".
    order.path.append(path ? path->view() : "/");
    if (method) {
        named = method_named(order.server ? tcp_probes.name : method->view());
        if (named == nullptr) {
            return refused(order,
                           {"unknown probe method: ", method->view(), " (udp, tcp or icmp)"});
        }
    }
    if (port) {
        // Anything that is not a whole number from 1 to 65535, as the message puts it, is refused.
        const auto value = whole_number(port->view(), 65535);
        if (!value) {
            return refused(order, {"port out of range: ", port->view(), " (1 to 65535)"});
        }
        order.port = static_cast<std::uint16_t>(*value);
    }
    // A port alone means TCP, as check_pmtu6's -p does.
    const method_choice choice = choose_method(named, port.has_value());
    order.method = choice.method;
    if (choice.problem == method_problem::no_method_for_port) {
        return refused(order, {"port: no TCP probes on this system"});
    }
    if (choice.problem == method_problem::port_not_taken) {
        return refused(order, {"port is for probe=tcp, not probe=", order.method->name});
    }
    return order;
}

std::optional<std::chrono::milliseconds> probe_budget(std::optional<std::string_view> header)
{
    using std::chrono::milliseconds;
    if (!header) {
        // No header: 10000 ms less the 500 ms margin, so 9500 ms.
        return default_scrape_timeout - scrape_margin;
    }
    // Seconds, with up to three decimals that count; more are cut.
    std::string_view text = *header;
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string_view whole = slice(text, 0, point);
    const std::string_view fraction = point < text.size() ? slice(text, point + 1) : "";
    // Refuses "", ".", "5." and more than six whole digits; ".5" is taken as half a second.
    if ((whole.empty() && fraction.empty()) || whole.size() > 6 ||
        (point < text.size() && fraction.empty())) {
        return std::nullopt;
    }
    long long millis = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        millis = millis * 10 + (c - '0');
    }
    millis *= 1000;
    // place goes 100, 10, 1, 0, so decimals past the third add nothing. "1.5" gives 1500 ms, and
    // the margin is then min(500, 375), leaving 1125 ms.
    long long place = 100;
    for (const char c : fraction) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        millis += (c - '0') * place;
        place /= 10;
    }
    const milliseconds timeout(millis);
    // The margin, but never more than a quarter of a short timeout.
    return timeout - std::min<milliseconds>(scrape_margin, timeout / 4);
}

std::optional<listen_address> read_listen_address(std::string_view text)
{
    // The last colon separates the port, so a bracketed IPv6 host keeps its own colons; ":9796"
    // gives an empty host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = slice(text, 0, colon);
    const std::string_view port = slice(text, colon + 1);
    // "[::1]:80" gives host ::1, while "::1:80" without brackets is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = slice(host, 1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal needs its brackets
    }
    // The port is checked as a number but kept as the text given.
    if (!whole_number(port, 65535) || host.size() > longest_target) {
        return std::nullopt;
    }
    listen_address address;
    address.host.append(host);
    address.port.append(port);
    return address;
}
