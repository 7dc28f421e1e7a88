/*
 * Checks, case by case, how the driver folds hop reports into a probe_state and what that state
 * then decides: the size, the list of hops, the budget of tries, the check that guards the next
 * send, and the one result line. Reports come from a local helper rather than a socket, so each
 * step runs on exact values. Every table case starts from a fresh probe_state, whose size, as the
 * expectations show, begins at 1500.
 */
#include "pmtu6/driver.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

hop_report hop(const char* address, std::int32_t mtu, std::uint8_t type = 0, std::uint8_t code = 0)
{
    hop_report r{};
    r.mtu = mtu;
    // The report is zeroed first, so copying at most size - 1 bytes always leaves the address
    // terminated, and a longer address is cut. An mtu of -1 is an answer without a size, such as
    // the target's reply or an error.
    std::strncpy(r.address.data(), address, r.address.size() - 1);
    r.type = type;
    r.code = code;
    return r;
}

// One row: the reports fed in order, then the size, tries_left, hop_count and last verdict
// expected after them.
struct judge_case {
    const char* name;
    std::vector<hop_report> reports;
    std::int32_t size;
    std::int32_t tries_left;
    std::int32_t hop_count;
    verdict last;
};

// Budget as the loop sees it after each report's pass: tries_left is counted
// down only by the loop, so here it shows refills alone.
TEST(JudgeReport, SetsSizeRefillsListsOrEnds)
{
    // Any positive mtu, even above 1500 or below 1280, becomes the size and refills tries_left
    // from 2 to 3. A -1 ends the probe and leaves the size alone. 0 and other negatives change
    // nothing and are not listed. An empty address keeps a report off the list unless it ends the
    // probe.
    const judge_case cases[] = {
        {"packet too big", {hop("2001:db8::1", 1280)}, 1280, 3, 1, verdict::go_on},
        {"larger mtu also taken", {hop("2001:db8::1", 9000)}, 9000, 3, 1, verdict::go_on},
        {"below minimum taken", {hop("2001:db8::1", 40)}, 40, 3, 1, verdict::go_on},
        {"empty address not listed", {hop("", 1280)}, 1280, 3, 0, verdict::go_on},
        {"reached ends", {hop("2001:db8::2", -1)}, 1500, 2, 1, verdict::stop},
        {"error ends", {hop("2001:db8::2", -1, 1, 1)}, 1500, 2, 1, verdict::stop},
        {"empty address still ends", {hop("", -1)}, 1500, 2, 1, verdict::stop},
        {"mtu 0 passes", {hop("2001:db8::1", 0)}, 1500, 2, 0, verdict::go_on},
        {"negative passes", {hop("2001:db8::1", INT32_MIN)}, 1500, 2, 0, verdict::go_on},
        {"minus two passes", {hop("2001:db8::1", -2)}, 1500, 2, 0, verdict::go_on},
        {"too big then reached",
         {hop("2001:db8::1", 1400), hop("2001:db8::2", -1)},
         1400,
         3,
         2,
         verdict::stop},
    };
    for (const auto& c : cases) {
        probe_state state;
        // Two rather than a full budget, so that a refill to 3 shows.
        state.tries_left = 2;
        verdict v = verdict::go_on;
        for (const auto& r : c.reports) {
            v = judge_report(state, r);
        }
        EXPECT_EQ(state.size, c.size) << c.name;
        EXPECT_EQ(state.tries_left, c.tries_left) << c.name;
        EXPECT_EQ(state.hop_count, c.hop_count) << c.name;
        EXPECT_EQ(v, c.last) << c.name;
    }
}

// The list holds 32 hops: the 32nd report fills hops[31] and stops. A later one, even one that
// would end the probe, stops again unwritten, so hops[31] keeps the 32nd address.
TEST(JudgeReport, FullListEndsWithoutOverrun)
{
    probe_state state;
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(judge_report(state, hop("2001:db8::1", 1400)), verdict::go_on) << i;
    }
    EXPECT_EQ(judge_report(state, hop("2001:db8::1", 1400)), verdict::stop);
    EXPECT_EQ(judge_report(state, hop("2001:db8::9", -1)), verdict::stop);
    EXPECT_EQ(state.hop_count, 32);
    EXPECT_STREQ(state.hops[31].address.data(), "2001:db8::1");
}

// The learned MTU counts only after two unanswered probes; any answer, even
// one that changes nothing, starts the count again.
TEST(NextCheck, LearnedMtuOnlyAfterTwoUnansweredProbes)
{
    probe_state state;
    for (const auto& [unanswered, check] : {std::pair{0, send_check::device_mtu},
                                            {1, send_check::device_mtu},
                                            {2, send_check::learned_mtu},
                                            {3, send_check::learned_mtu}}) {
        state.unanswered = unanswered;
        EXPECT_EQ(next_check(state), check) << unanswered;
    }
    (void)judge_report(state, hop("2001:db8::1", 0));
    EXPECT_EQ(next_check(state), send_check::device_mtu);
    // At this host's own encapsulation's limit, no router can answer: one
    // unanswered probe is enough, until a report sets another size.
    (void)judge_report(state, hop("2001:db8::1", 1466), true);
    // Each report starts the count again, so the single unanswered probe is set by hand after it.
    state.unanswered = 1;
    EXPECT_EQ(next_check(state), send_check::learned_mtu);
    (void)judge_report(state, hop("2001:db8::7", 1400));
    state.unanswered = 1;
    EXPECT_EQ(next_check(state), send_check::device_mtu);
    // Through this host's own tunnel, whatever the size.
    state.own_tunnel = true;
    EXPECT_EQ(next_check(state), send_check::learned_mtu);
}

// This host's own limit again, or one above the size: nothing new.
TEST(KnownOwnLimit, OnlyOwnReportsThatDoNotLower)
{
    // Only a report from the filter's local address that gives a size at or above state.size
    // counts. 1360 would lower the size, -1 gives none, and 1460 from another address is a
    // router's.
    reply_filter filter;
    filter.local_address[15] = 1;  // ::1
    probe_state state;
    state.size = 1460;
    EXPECT_TRUE(known_own_limit(state, hop("::1", 1460), filter));
    EXPECT_TRUE(known_own_limit(state, hop("::1", 1500), filter));
    EXPECT_FALSE(known_own_limit(state, hop("::1", 1360), filter));
    EXPECT_FALSE(known_own_limit(state, hop("::1", -1), filter));
    EXPECT_FALSE(known_own_limit(state, hop("2001:db8::1", 1460), filter));
}

// Through this host's own bridge with a tunnel port, a Packet Too Big in
// the target's name is this host's own limit; nothing else changes.
TEST(BridgedLimit, TheTargetsPacketTooBigIsThisHostsOwn)
{
    // The rewrite needs all three: the flag set, the reporter being the filter's remote address,
    // and a size. The reporter then becomes the local address and the mtu is kept; otherwise the
    // report comes back unchanged.
    reply_filter filter;
    filter.local_address[15] = 1;   // ::1
    filter.remote_address[15] = 2;  // ::2
    EXPECT_STREQ(bridged_limit(hop("::2", 1380), filter, true).address.data(), "::1");
    EXPECT_EQ(bridged_limit(hop("::2", 1380), filter, true).mtu, 1380);
    EXPECT_STREQ(bridged_limit(hop("::2", 1380), filter, false).address.data(), "::2");
    EXPECT_STREQ(bridged_limit(hop("::2", -1), filter, true).address.data(), "::2");
    EXPECT_STREQ(bridged_limit(hop("::3", 1380), filter, true).address.data(), "::3");
}

// What the listeners look for: only what the probes' way out may show.
TEST(ListeningFor, ScanAndIpv4ListenerOnlyWhereTheProbesMayBeWrapped)
{
    // A default probe_path leaves known false, so both listeners are wanted. Once known, the scan
    // follows the IPv6 underlay bit and the IPv4 listener the IPv4 bit.
    const struct {
        const char* name;
        probe_path path;
        bool scan;
        bool ipv4;
    } cases[] = {
        {"setup could not tell", {}, true, true},
        {"no tunnel", {.known = true, .underlay = 0}, false, false},
        {"an IPv6 underlay", {.known = true, .underlay = underlay_ipv6}, true, false},
        {"an IPv4 underlay", {.known = true, .underlay = underlay_ipv4}, false, true},
        {"either", {.known = true, .underlay = underlay_ipv4 | underlay_ipv6}, true, true},
    };
    for (const auto& c : cases) {
        const listening need = listening_for(c.path);
        EXPECT_EQ(need.look_behind_outer_headers, c.scan) << c.name;
        EXPECT_EQ(need.ipv4_listener, c.ipv4) << c.name;
    }
}

// The keyword follows the prefix and one blank. ICMPv6 type 1 names codes 0 to 4 and calls higher
// ones unknown, type 3 names codes 0 and 1, and type 4 is one keyword whatever the code. Any other
// type, Packet Too Big's 2 among them, leaves nothing after the blank.
TEST(DescribeError, EveryKeyword)
{
    const struct {
        std::uint8_t type;
        std::uint8_t code;
        const char* text;
    } cases[] = {
        {1, 0, "a unreach-noroute"},
        {1, 1, "a unreach-admin"},
        {1, 2, "a unreach-notneighbor"},
        {1, 3, "a unreach-addr"},
        {1, 4, "a unreach-noport"},
        {1, 5, "a unreach-unknown"},
        {1, 6, "a unreach-unknown"},
        {1, 255, "a unreach-unknown"},
        {3, 0, "a hoplimit"},
        {3, 1, "a reasm"},
        {3, 2, "a exceeded-unknown"},
        {3, 255, "a exceeded-unknown"},
        {4, 0, "a paramprob"},
        {4, 2, "a paramprob"},
        {2, 0, "a "},
        {200, 1, "a "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_error("a", c.type, c.code).view(), c.text)
            << int(c.type) << "/" << int(c.code);
    }
}

TEST(ResultLine, WholeLines)
{
    // The whole list of 32 reports: each entry is address and mtu, joined by a comma and blank
    // inside one pair of parentheses.
    std::vector<hop_report> full(32, hop("2001:db8::1", 1400));
    std::string full_text = "1400 (2001:db8::1 1400";
    for (int i = 1; i < 32; ++i) {
        full_text += ", 2001:db8::1 1400";
    }
    full_text += ")\n";

    // A size-less entry reads "reached" for type 0 and its error keyword where the type has one.
    // An entry without an address is left out, even as the only one. With no hops at all there are
    // no parentheses.
    const struct {
        const char* name;
        std::int32_t size;
        std::vector<hop_report> hops;
        std::string line;
    } cases[] = {
        {"empty", 1500, {}, "1500 \n"},
        {"reached only", 1500, {hop("2001:db8:ffff::2", -1)}, "1500 (2001:db8:ffff::2 reached)\n"},
        {"too big then reached",
         1280,
         {hop("2001:db8::1", 1280), hop("2001:db8:ffff::2", -1)},
         "1280 (2001:db8::1 1280, 2001:db8:ffff::2 reached)\n"},
        {"two too big",
         1280,
         {hop("2001:db8::1", 1400), hop("2001:db8::7", 1280)},
         "1280 (2001:db8::1 1400, 2001:db8::7 1280)\n"},
        {"error only", 1500, {hop("2001:db8::5", -1, 1, 1)}, "1500 (2001:db8::5 unreach-admin)\n"},
        {"error after too big",
         1400,
         {hop("2001:db8::1", 1400), hop("2001:db8::9", -1, 3, 0)},
         "1400 (2001:db8::1 1400, 2001:db8::9 hoplimit)\n"},
        {"port unreachable never noport", 1500, {hop("h", -1, 0, 0)}, "1500 (h reached)\n"},
        {"last entry without address",
         1280,
         {hop("2001:db8::1", 1280), hop("", -1)},
         "1280 (2001:db8::1 1280)\n"},
        {"only entry without address", 1500, {hop("", -1)}, "1500 ()\n"},
        {"unknown type", 1500, {hop("2001:db8::5", -1, 9, 0)}, "1500 (2001:db8::5 )\n"},
        {"thirty-two entries", 1400, full, full_text},
    };
    for (const auto& c : cases) {
        probe_state state;
        state.size = c.size;
        for (const auto& h : c.hops) {
            // Hops go straight into the list, past judge_report, so the line is tested apart from
            // judging.
            state.hops[static_cast<std::size_t>(state.hop_count++)] = h;
        }
        EXPECT_EQ(result_line(state).view(), c.line) << c.name;
    }
}

TEST(LocalReport, NamesTheProbeSocketsOwnAddress)
{
    reply_filter filter;
    // inet_pton writes the 16 bytes in network order and returns 1 only for a valid IPv6 text.
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8:1::1", filter.local_address.data()), 1);
    const hop_report r = local_report(filter, 1400);
    EXPECT_EQ(r.mtu, 1400);
    EXPECT_STREQ(r.address.data(), "2001:db8:1::1");
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.code, 0);
}

}  // namespace
