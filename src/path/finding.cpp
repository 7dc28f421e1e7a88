/*
 * Turns what probing found into one status line. finding_text picks the wording by how probing
 * ended, and the helpers append their parts to the same status_text: the Packet Too Big reports
 * kept, where a black hole's packets die, and an error's keyword. It reads only the path_finding
 * it is given and keeps no state between calls, so each call builds a fresh line.
 */
#include "path/finding.h"

#include <array>
#include <span>

namespace {

std::span<const hop_report> kept_reports(const probe_state& state)
{
    // Only the first hop_count entries are reports; the rest of the fixed array stays default.
    return {state.hops.data(), static_cast<std::size_t>(state.hop_count)};
}

// The Packet Too Big reports among them, in pmtu6's words: " (R 1480)".
void append_too_big(status_text& text, const probe_state& state)
{
    line_text reports;
    std::array<hop_report, max_hops> too_big{};
    std::size_t count = 0;
    for (const hop_report& hop : kept_reports(state)) {
        // Reports without an MTU (a Time Exceeded, say) are left out, so only Packet Too Big
        // limits are listed.
        if (hop.mtu > 0) {
            too_big[count++] = hop;
        }
    }
    print_hops(reports, std::span(too_big).first(count));
    // With no Packet Too Big kept, nothing is appended, not even the blank.
    if (count > 0) {
        text.append(" ");
        text.append(reports.view());
    }
}

void append_hop(status_text& text, std::int32_t hop, const hop_address& from)
{
    text.append("hop ");
    text.append(hop);
    // An empty address (first byte NUL) gives "hop 3" alone, not "hop 3 ()".
    if (from[0] != '\0') {
        text.append(" (");
        text.append(from.data());
        text.append(")");
    }
}

// Where packets die: " after hop K (ADDRESS)" and the like.
void append_place(status_text& text, const hole_place& place)
{
    switch (place.kind) {
    case place_kind::unknown:
        break;
    case place_kind::after:
        text.append(" after ");
        append_hop(text, place.after, place.after_from);
        break;
    case place_kind::before:
        text.append(" before ");
        // For hop 1 the address is dropped, so this prints " before hop 1"; any other hop keeps
        // its address.
        append_hop(text, place.before, place.before == 1 ? hop_address{} : place.before_from);
        break;
    case place_kind::between:
        text.append(" between ");
        append_hop(text, place.after, place.after_from);
        text.append(" and ");
        append_hop(text, place.before, place.before_from);
        break;
    case place_kind::no_router:
        text.append(" (no router answered)");
        break;
    }
}

std::string_view without_newline(std::string_view line)
{
    // Removes at most one trailing newline, so the result line fits inline in the status.
    line.remove_suffix(line.ends_with('\n') ? 1 : 0);
    return line;
}

}  // namespace

status_text finding_text(const path_finding& found, const method_spelling& spelling)
{
    const std::string_view host = found.target.data();
    status_text text;
    switch (found.how) {
    case finding::reached:
        // A reached host is worded exactly as pmtu6's result line, just without its line end.
        text.append(without_newline(result_line(found.state).view()));
        break;
    case finding::black_hole:
        text.append("black hole: packets above ");
        text.append(found.size);
        text.append(" bytes to ");
        text.append(host);
        text.append(" vanish without a Packet Too Big");
        append_place(text, found.place);
        append_too_big(text, found.state);
        if (found.cut_short) {
            text.append("; search cut short: ");
            text.append(found.search.vanished);
            text.append(" vanished");
        }
        break;
    case finding::error: {
        const hop_report& last = found.ended_by;
        // The keyword alone: describe_error puts an address and a blank first.
        const error_text described = describe_error("", last.type, last.code);
        std::string_view keyword = described.view();
        // Dropping the one leading blank leaves, for example, "unreachable" rather than "
        // unreachable".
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
        // Many hosts drop UDP to a closed port, and say nothing.
        text.append(way_out(method_for(found.protocol), spelling).view());
        break;
    case finding::stopped_answering:
        text.append(host);
        text.append(" stopped answering after ");
        text.append(found.size);
        text.append(" passed");
        append_too_big(text, found.state);
        break;
    case finding::timed_out:
        text.append("nothing sized towards ");
        text.append(host);
        text.append(" in the time given");
        break;
    case finding::full_list:
        text.append("no answer from ");
        text.append(host);
        text.append(" after ");
        // max_hops is a size_t; the cast lets it be appended like the other counts, giving for
        // example "after 32 reports".
        text.append(static_cast<std::int32_t>(max_hops));
        text.append(" reports");
        break;
    }
    return text;
}
