/*
 * Builds the bytes that the server test sends: either a TLS ClientHello or an HTTP/1.1 GET, each
 * in a request_bytes buffer. A small writer appends big-endian integers and raw bytes, and
 * reserves zeroed room for each length field. It fills that room later with the count of bytes
 * written after it. Lengths nest, so inner fields are closed before outer ones. is_host_name
 * decides both whether the ClientHello carries a server name and whether the Host header brackets
 * an address.
 */
#include "server/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

namespace {

// Bytes written in turn; a length is written once what it counts is.
struct writer {
    request_bytes& out;

    void u8(std::uint8_t value)
    {
        const char c = static_cast<char>(value);
        out.append(std::string_view(&c, 1));
    }
    void u16(std::uint16_t value)
    {
        u8(static_cast<std::uint8_t>(value >> 8U));
        u8(static_cast<std::uint8_t>(value & 0xffU));
    }
    void bytes(std::span<const std::uint8_t> values)
    {
        for (const std::uint8_t value : values) {
            u8(value);
        }
    }
    // Room for a length of `width` bytes, filled in by `close`.
    std::size_t open(std::size_t width)
    {
        const std::size_t at = out.length;
        for (std::size_t i = 0; i < width; ++i) {
            u8(0);
        }
        return at;
    }
    void close(std::size_t at, std::size_t width)
    {
        // Writes the bytes written since the reserved field, big-endian, so it must run after
        // everything the length covers and before anything outside it. For example, a 2-byte field
        // at 3 with out.length at 9 gets 00 04. High bytes that do not fit the width are dropped.
        std::size_t length = out.length - at - width;
        for (std::size_t i = width; i > 0; --i) {
            out.chars[at + i - 1] = static_cast<char>(length & 0xffU);
            length >>= 8U;
        }
    }
};

// TLS 1.3's suites, then TLS 1.2's ECDHE and plain AES-GCM ones.
constexpr std::array<std::uint16_t, 11> cipher_suites = {
    0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0x009c, 0x009d};
// X25519, secp256r1, secp384r1.
constexpr std::array<std::uint16_t, 3> groups = {0x001d, 0x0017, 0x0018};
constexpr std::array<std::uint16_t, 8> signatures = {0x0403, 0x0804, 0x0401, 0x0503,
                                                     0x0805, 0x0501, 0x0806, 0x0601};

// Writes the type, a 2-byte extension length and a list length of length_width bytes, then each
// item. The groups call, for example, gives 00 0a 00 08 00 06 and then the three groups.
void extension(writer& w, std::uint16_t type, std::span<const std::uint16_t> list,
               std::size_t length_width)
{
    w.u16(type);
    const std::size_t body = w.open(2);
    const std::size_t items = w.open(length_width);
    for (const std::uint16_t item : list) {
        w.u16(item);
    }
    w.close(items, length_width);
    w.close(body, 2);
}

}  // namespace

bool is_host_name(std::string_view host)
{
    std::array<char, INET6_ADDRSTRLEN + 1> text{};
    // Empty is not a name. Text too long to be any address is taken as a name without parsing. The
    // zero-filled array supplies inet_pton's terminator.
    if (host.empty() || host.size() >= text.size()) {
        return !host.empty();
    }
    std::copy(host.begin(), host.end(), text.begin());
    std::array<std::uint8_t, 16> address{};
    // Any text that parses as IPv6 or IPv4, or that holds a '%' zone, is not a name.
    return inet_pton(AF_INET6, text.data(), address.data()) != 1 &&
           inet_pton(AF_INET, text.data(), address.data()) != 1 &&
           host.find('%') == std::string_view::npos;
}

// The record, handshake and extensions lengths are opened first and closed last, in reverse order.
// fresh is split as bytes 0 to 31 for the random, 32 to 63 for the session id, and 64 to 95 for
// the key share.
request_bytes client_hello(std::string_view server_name, std::span<const std::uint8_t, 96> fresh)
{
    request_bytes hello;
    writer w{hello};
    w.u8(22);  // handshake
    w.u16(0x0301);
    const std::size_t record = w.open(2);
    w.u8(1);  // ClientHello
    const std::size_t handshake = w.open(3);
    w.u16(0x0303);
    w.bytes(fresh.first(32));  // random
    w.u8(32);
    w.bytes(fresh.subspan(32, 32));  // a session id, as TLS 1.3 clients send one
    w.u16(static_cast<std::uint16_t>(cipher_suites.size() * 2));
    for (const std::uint16_t suite : cipher_suites) {
        w.u16(suite);
    }
    w.u8(1);
    w.u8(0);  // no compression
    const std::size_t extensions = w.open(2);
    // The server name extension goes in only when a name is given. It nests three lengths: the
    // extension body, the name list, and the name.
    if (!server_name.empty()) {
        w.u16(0x0000);
        const std::size_t body = w.open(2);
        const std::size_t list = w.open(2);
        w.u8(0);  // a host name
        const std::size_t name = w.open(2);
        w.out.append(server_name);
        w.close(name, 2);
        w.close(list, 2);
        w.close(body, 2);
    }
    extension(w, 0x000a, groups, 2);
    // Fixed-size extensions write their lengths directly: a 2-byte body, then a 1-byte list length
    // of 1 and the single entry.
    w.u16(0x000b);  // uncompressed points alone
    w.u16(2);
    w.u8(1);
    w.u8(0);
    extension(w, 0x000d, signatures, 2);
    const std::array<std::uint16_t, 2> versions = {0x0304, 0x0303};
    extension(w, 0x002b, versions, 1);
    w.u16(0x002d);  // key exchange with (EC)DHE
    w.u16(2);
    w.u8(1);
    w.u8(1);
    w.u16(0x0033);  // an X25519 key share
    const std::size_t shares = w.open(2);
    const std::size_t list = w.open(2);
    w.u16(0x001d);
    w.u16(32);
    w.bytes(fresh.subspan(64, 32));
    w.close(list, 2);
    w.close(shares, 2);
    w.close(extensions, 2);
    w.close(handshake, 3);
    w.close(record, 2);
    return hello;
}

bool is_request_path(std::string_view path)
{
    // Bytes at or below the space, and DEL, are refused, so the path cannot split the request line
    // or end it early.
    return path.starts_with('/') && std::none_of(path.begin(), path.end(), [](char c) {
               return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
           });
}

request_bytes http_get(std::string_view path, std::string_view host, std::uint16_t port)
{
    request_bytes request;
    request.append("GET ");
    request.append(path);
    request.append(" HTTP/1.1\r\nHost: ");
    // Only a non-name that contains a colon, meaning an IPv6 literal, is bracketed: "::1" becomes
    // "[::1]". Names and IPv4 addresses stay bare.
    const bool literal = !is_host_name(host) && host.find(':') != std::string_view::npos;
    request.append(literal ? "[" : "");
    request.append(host);
    request.append(literal ? "]" : "");
    if (port != 80) {
        request.append(":");
        request.append(static_cast<std::int32_t>(port));
    }
    request.append("\r\nConnection: close\r\n\r\n");
    return request;
}
