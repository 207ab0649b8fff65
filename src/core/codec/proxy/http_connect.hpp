// The HTTP CONNECT exchange with an HTTP or HTTPS proxy, as bytes: the request, and the
// response's header block checked for status 200.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/proxy/parsed.hpp"
#include "core/codec/proxy/settings.hpp"

namespace quvo::codec::proxy {

inline constexpr std::size_t kMaxResponseHeader = 4096;  // bytes, the blank line included
inline constexpr std::size_t kMaxResponseHeaders = 16;

// "CONNECT {host}:{port} HTTP/1.1", Host, Proxy-Connection: Keep-Alive and, with a username,
// Basic credentials for "{username}:{password}" (an absent password is empty). An IPv6
// host is written in brackets.
std::string connect_request(std::string_view host, std::uint16_t port, const Credentials& credentials);

// Done once a whole header block of at most kMaxResponseHeader bytes with status 200 is there
// (`size` is its length); Failed with "No HTTP code was found in the response", "The HTTP code
// is not equal 200: {}", "The maximum response header length is exceeded: {}" or "HTTP parse
// error: {}".
Parsed parse_connect_response(ByteView bytes);

}  // namespace quvo::codec::proxy
