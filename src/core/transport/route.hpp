// Where a client's game server is and how to reach it: its URL and proxy texts read once, when
// the client is built, into what every connection attempt uses. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/codec/proxy/settings.hpp"
#include "core/codec/ws/handshake.hpp"

namespace quvo::transport {

struct Target {
  std::string host;  // as a resolver takes it (IPv6 without brackets)
  std::uint16_t port = 0;
};

struct Route {
  Target server;
  std::optional<codec::ws::HandshakeTarget> upgrade;  // present for WebSocket: TLS, Host, resource
  std::optional<codec::proxy::Settings> proxy;  // absent when the proxy text is empty or blank
};

// The route of a WebSocket client (`websocket`) or a plain-TCP one. A WebSocket server without a
// port in its URL is on 80 for ws and http and on 443 for wss and https; a plain-TCP server, on
// 443 whatever the scheme (it speaks no TLS and no handshake either way). Errors, in the order
// they are met: the URL's (UrlParse; for WebSocket "unsupported URL scheme: {}"; UrlNoHost), then
// the proxy's (InvalidProxy, UnsupportedProxyScheme).
Result<Route> route_to(std::string_view url, const std::optional<std::string>& proxy, bool websocket);

}  // namespace quvo::transport
