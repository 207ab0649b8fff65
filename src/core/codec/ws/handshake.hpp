// The opening handshake as bytes: what a URL asks for, the browser-like upgrade request in its
// fixed header order, and the checks of the server's response. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/url.hpp"
#include "core/codec/ws/deflate.hpp"
#include "core/result.hpp"

namespace quvo::codec::ws {

// Bytes of response the client buffers looking for the blank line; one more without it
// refuses the response.
inline constexpr std::size_t kResponseLimit = 16384;
// The response buffer's size: reads are never shorter because of the limit.
inline constexpr std::size_t kResponseBuffer = 65536;

// What a WebSocket URL asks of the connection beyond its server's host and port.
struct Upgrade {
  bool tls = false;      // wss and https
  std::string resource;  // the request line's target: the path, then "?" and the query if any
};

// Error: "unsupported URL scheme: {}" (WebSocketFailed) for schemes other than ws, wss, http
// and https.
Result<Upgrade> upgrade_for(const Url& url);

// The Host header of the server at `host` (as a resolver takes it) and `port`: the port shows
// only where the URL named one, that is where it is not its scheme's own.
std::string host_header(std::string_view host, std::uint16_t port, bool tls);

// A fresh Sec-WebSocket-Key: 16 bytes from a cryptographically strong generator, base64.
// Error: RandomUnavailable when the system has no random bytes to give.
Result<std::string> make_key();

// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string accept_for(std::string_view key);

// The upgrade request. Error: "header {} contains a line break" (WebSocketFailed) when a
// value holds CR or LF.
Result<std::string> build_request(std::string_view host_header, std::string_view resource,
                                  std::string_view user_agent, std::string_view origin, std::string_view key);

// The length of the header block at the front of `buffered`, through its blank line; no value
// while more may come. Error: "handshake response is too large".
Result<std::optional<std::size_t>> response_end(std::string_view buffered);

// Checks a header block (as `response_end` delimits it) against the request's key and returns
// the negotiated deflate mode. Errors, in this order: "handshake response is not UTF-8",
// "HTTP error: {}", "handshake response has no 'Upgrade: websocket'", "handshake response
// has a wrong Sec-WebSocket-Accept".
Result<DeflateMode> check_response(std::string_view head, std::string_view key);

}  // namespace quvo::codec::ws
