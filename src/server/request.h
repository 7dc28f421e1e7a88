// What the server test asks a server for, so that it answers with enough
// to fill full-size packets: a TLS ClientHello on the HTTPS port, whose
// answer is the server's first flight with its certificate chain; an HTTP
// GET of a path on any other.
#pragma once

#include "process/words.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint16_t https_port = 443;
inline constexpr std::size_t longest_request = 1024;
using request_bytes = bounded_text<longest_request>;

// Whether a host as given is a name (its TLS server name), not an address.
bool is_host_name(std::string_view host);

// A TLS ClientHello that offers TLS 1.3 and 1.2, with `server_name` as its
// SNI where not empty. `fresh`: 96 random bytes, for the client random,
// the session id and the X25519 key share.
request_bytes client_hello(std::string_view server_name, std::span<const std::uint8_t, 96> fresh);

// Whether a path asked for stays one word of the request line: it starts
// with '/' and holds no blank or control byte.
bool is_request_path(std::string_view path);

// GET `path` HTTP/1.1 with Host (the host, bracketed if an address, and the
// port where it is not 80) and Connection: close.
request_bytes http_get(std::string_view path, std::string_view host, std::uint16_t port);
