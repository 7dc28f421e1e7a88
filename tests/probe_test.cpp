/*
 * Checks the probe helpers from path/probe.h against tables of inputs and expected results: the
 * source port made from a process id, the payload length for a packet size, the choice of an IPv6
 * address from a resolver answer, and reading path MTU and hop limit from recvmsg control data.
 * The answer and control_data helpers build these inputs by hand in local storage, so each case
 * runs without a socket or a resolver. fill must run on a control_data before its message is read,
 * since fill points the message at the buffer and sets its length.
 */
#include "path/probe.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The expected port is 32768 plus the pid's low fifteen bits. For example, 70000 has low bits
// 4464, giving 37232, and 4194304 has none set, giving 32768.
TEST(ProbePort, LowFifteenBitsOfPidAbove32768)
{
    const struct {
        pid_t pid;
        std::uint16_t port;
    } cases[] = {
        {5, 32773},     {40000, 40000}, {70000, 37232}, {0, 32768},
        {32767, 65535}, {32768, 32768}, {65535, 65535}, {4194304, 32768},
    };
    for (const auto& c : cases) {
        // probe_port returns the port in network byte order, so it is turned back to host order
        // before comparing.
        EXPECT_EQ(ntohs(probe_port(c.pid)), c.port) << c.pid;
    }
}

// The payload is the packet size less 48, so 1500 gives 1452. Sizes under 48 give negative values
// rather than being clamped to zero.
TEST(PayloadLength, PacketIsExactlyTheSize)
{
    const struct {
        std::int32_t size;
        std::int32_t payload;
    } cases[] = {{1500, 1452}, {1280, 1232}, {48, 0}, {47, -1}, {0, -48}, {65575, 65527}};
    for (const auto& c : cases) {
        EXPECT_EQ(payload_length(c.size), c.payload) << c.size;
    }
    // The largest size in the table lands exactly on max_probe_payload.
    EXPECT_EQ(payload_length(65575), static_cast<std::int32_t>(max_probe_payload));
}

// A resolver's answer built by hand: one entry per address text, IPv6 unless
// the text is an IPv4 address.
struct answer {
    std::vector<sockaddr_in6> v6;
    std::vector<sockaddr_in> v4;
    std::vector<addrinfo> entries;

    explicit answer(const std::vector<const char*>& texts)
    {
        // Reserving up front keeps v6 and v4 from reallocating, which would leave the ai_addr
        // pointers taken from back() dangling.
        v6.reserve(texts.size());
        v4.reserve(texts.size());
        entries.reserve(texts.size());
        for (const char* text : texts) {
            addrinfo entry{};
            sockaddr_in6 six{};
            sockaddr_in four{};
            if (inet_pton(AF_INET6, text, &six.sin6_addr) == 1) {
                six.sin6_family = AF_INET6;
                // A nonzero zone lets the test check that pick_address copies sin6_scope_id
                // through.
                six.sin6_scope_id = 7;
                v6.push_back(six);
                entry.ai_family = AF_INET6;
                entry.ai_addr = reinterpret_cast<sockaddr*>(&v6.back());
                entry.ai_addrlen = sizeof six;
            } else {
                EXPECT_EQ(inet_pton(AF_INET, text, &four.sin_addr), 1) << text;
                four.sin_family = AF_INET;
                v4.push_back(four);
                entry.ai_family = AF_INET;
                entry.ai_addr = reinterpret_cast<sockaddr*>(&v4.back());
                entry.ai_addrlen = sizeof four;
            }
            entries.push_back(entry);
        }
        // Linking runs only after every push, so no entry moves once it is pointed to. The last
        // entry's ai_next stays null from value initialisation.
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            entries[i].ai_next = &entries[i + 1];
        }
    }
    const addrinfo* first() const
    {
        // An empty answer yields null, as a resolver answer with no entries would.
        return entries.empty() ? nullptr : entries.data();
    }
};

// The cases show that IPv4 entries and IPv4-mapped IPv6 entries are skipped, while the
// unspecified, multicast and loopback IPv6 addresses are accepted.
TEST(PickAddress, FirstIpv6AddressThatSendsIpv6)
{
    const struct {
        std::vector<const char*> answer;
        const char* picked;  // nullptr: the host does not resolve
    } cases[] = {
        {{"2001:db8::1", "2001:db8::2"}, "2001:db8::1"},
        {{"::ffff:192.0.2.1"}, nullptr},
        {{"::ffff:127.0.0.1", "2001:db8::2"}, "2001:db8::2"},
        {{"192.0.2.1", "2001:db8::2"}, "2001:db8::2"},
        {{"192.0.2.1"}, nullptr},
        {{}, nullptr},
        {{"::"}, "::"},
        {{"ff02::1"}, "ff02::1"},
        {{"::1"}, "::1"},
    };
    for (const auto& c : cases) {
        const answer a(c.answer);
        const auto picked = pick_address(a.first());
        const char* first = c.answer.empty() ? "(empty)" : c.answer.front();
        // ASSERT ends the whole test at the first case whose found-or-not result differs from the
        // table.
        ASSERT_EQ(picked.has_value(), c.picked != nullptr) << first;
        if (picked) {
            std::array<char, INET6_ADDRSTRLEN> text{};
            inet_ntop(AF_INET6, &picked->sin6_addr, text.data(), text.size());
            EXPECT_STREQ(text.data(), c.picked) << first;
            EXPECT_EQ(picked->sin6_scope_id, 7U) << "the zone is kept";
        }
    }
}

// Control data as recvmsg hands it over: items of (level, type, data bytes).
struct control_item {
    int level;
    int type;
    // For a hop limit item, this field carries the hop limit instead of an MTU.
    std::uint32_t mtu;
    // This is the declared data length written into cmsg_len. It can be shorter than the real
    // value's size to model a cut-short item.
    std::size_t data_length;
};

// The message holding the items; a hop limit item's data is an int.
struct control_data {
    // The buffer is aligned for cmsghdr so the CMSG macros can place headers from its start.
    alignas(cmsghdr) std::array<std::byte, 256> buffer{};
    msghdr message{};
};

void fill(control_data& control, const std::vector<control_item>& items)
{
    control.message.msg_control = control.buffer.data();
    // The full buffer size is set first so CMSG_NXTHDR has room to step to the next item. It is
    // cut to the bytes actually used after the loop.
    control.message.msg_controllen = control.buffer.size();
    std::size_t used = 0;
    cmsghdr* item = CMSG_FIRSTHDR(&control.message);
    for (const auto& i : items) {
        item->cmsg_level = i.level;
        item->cmsg_type = i.type;
        item->cmsg_len = CMSG_LEN(i.data_length);
        ip6_mtuinfo info{};
        info.ip6m_mtu = i.mtu;
        const int hop_limit = static_cast<int>(i.mtu);
        const bool hops = i.type == IPV6_HOPLIMIT && i.level == IPPROTO_IPV6;
        std::memcpy(CMSG_DATA(item), hops ? static_cast<const void*>(&hop_limit) : &info,
                    std::min(hops ? sizeof hop_limit : sizeof info, i.data_length));
        // Each item's padded space is summed, so msg_controllen ends just after the last item.
        // With no items it ends at zero.
        used += CMSG_SPACE(i.data_length);
        item = CMSG_NXTHDR(&control.message, item);
    }
    control.message.msg_controllen = used;
}

std::optional<std::int32_t> mtu_from(const std::vector<control_item>& items)
{
    control_data control;
    fill(control, items);
    return path_mtu_from_control(control.message);
}

// An item is rejected when its level or type differs, when its cmsg_len is shorter than a whole
// ip6_mtuinfo, or when its MTU is 0 or above the int32 maximum, as 0x80000000 is.
TEST(PathMtuFromControl, ReadsOnlyAWholePathMtuItem)
{
    constexpr std::size_t whole = sizeof(ip6_mtuinfo);
    const struct {
        const char* name;
        std::vector<control_item> items;
        std::optional<std::int32_t> mtu;
    } cases[] = {
        {"path mtu", {{IPPROTO_IPV6, IPV6_PATHMTU, 1400, whole}}, 1400},
        {"after another item",
         {{IPPROTO_IPV6, IPV6_HOPLIMIT, 64, sizeof(int)},
          {IPPROTO_IPV6, IPV6_PATHMTU, 1280, whole}},
         1280},
        {"no items", {}, std::nullopt},
        {"other level", {{SOL_SOCKET, IPV6_PATHMTU, 1400, whole}}, std::nullopt},
        {"other type", {{IPPROTO_IPV6, IPV6_HOPLIMIT, 1400, whole}}, std::nullopt},
        {"cut short", {{IPPROTO_IPV6, IPV6_PATHMTU, 1400, whole - 1}}, std::nullopt},
        {"mtu 0", {{IPPROTO_IPV6, IPV6_PATHMTU, 0, whole}}, std::nullopt},
        {"beyond a signed field", {{IPPROTO_IPV6, IPV6_PATHMTU, 0x80000000U, whole}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mtu_from(c.items), c.mtu) << c.name;
    }
}

// The hop limit a message arrived with, which tells how far its sender is.
TEST(HopLimitFromControl, ReadsOnlyAWholeHopLimitItem)
{
    const struct {
        const char* name;
        std::vector<control_item> items;
        std::uint8_t hop_limit;
    } cases[] = {
        {"hop limit", {{IPPROTO_IPV6, IPV6_HOPLIMIT, 61, sizeof(int)}}, 61},
        {"after another item",
         {{IPPROTO_IPV6, IPV6_PATHMTU, 1400, sizeof(ip6_mtuinfo)},
          {IPPROTO_IPV6, IPV6_HOPLIMIT, 255, sizeof(int)}},
         255},
        {"no items", {}, 0},
        {"other level", {{SOL_SOCKET, IPV6_HOPLIMIT, 61, sizeof(int)}}, 0},
        {"cut short", {{IPPROTO_IPV6, IPV6_HOPLIMIT, 61, 2}}, 0},
        {"beyond a byte", {{IPPROTO_IPV6, IPV6_HOPLIMIT, 256, sizeof(int)}}, 0},
    };
    // The result is 0 when no whole hop limit item is found. A value of 256 is also rejected
    // because it does not fit in a byte.
    for (const auto& c : cases) {
        control_data control;
        fill(control, c.items);
        EXPECT_EQ(hop_limit_from_control(control.message), c.hop_limit) << c.name;
    }
}

}  // namespace
