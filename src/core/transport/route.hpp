// Where a client's game server is and how to reach it: its URL and proxy texts read once, when
// the client is built, into the endpoint every connection attempt and every look at the client
// uses. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/codec/proxy/settings.hpp"
#include "core/codec/ws/handshake.hpp"

namespace quvo::transport {

struct Route {
  std::string host;  // as a resolver and TLS take it: an IPv6 address without brackets
  std::uint16_t port = 0;
  codec::ws::Upgrade upgrade;  // read by the WebSocket transport alone
  std::optional<codec::proxy::Settings> proxy;
};

// The game server as a client's settings name it.
struct Endpoint {
  bool use_websocket = true;
  std::string shown_url;                   // the URL as given, a password in it as ***
  std::optional<std::string> shown_proxy;  // likewise the proxy text; absent without one
  // Or the error every connection attempt would meet.
  Result<Route> route = fail(ErrorKind::UrlNoHost);
};

// The transport is WebSocket unless `url` holds the plain-TCP marker "x7q-" and `force_ws` is
// false. A WebSocket server without a port in its URL is on its scheme's own (80 for ws and
// http, 443 for wss and https); a plain-TCP server, on 443 whatever the scheme (it speaks no TLS
// and no handshake either way). Route errors, in the order they are met: the URL's (UrlParse;
// for WebSocket "unsupported URL scheme: {}"; UrlNoHost), then the proxy's (InvalidProxy,
// UnsupportedProxyScheme).
Endpoint read_endpoint(std::string_view url, const std::optional<std::string>& proxy, bool force_ws);

}  // namespace quvo::transport
