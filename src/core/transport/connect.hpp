// Opening the byte stream a transport runs over: URL to (host, port), then a direct TCP
// connection (every resolved address in order, TCP_NODELAY set) or a proxy tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport {

struct Target {
  std::string host;  // as a resolver takes it (IPv6 without brackets)
  std::uint16_t port = 0;
};

// Host and port of `url_text`. Without an explicit port: with `ws_default_ports` 80 for ws and
// http and 443 for every other scheme, otherwise 443 whatever the scheme.
// Errors: UrlParse, UrlNoHost.
Result<Target> target_of(std::string_view url_text, bool ws_default_ports);

// Why no socket could be connected: the name lookup failed, or no resolved address took the
// connection (`text` is the last attempt's, or "could not resolve to any address").
struct SocketError {
  bool resolving = false;
  std::string text;
};

// Resolves `host` and connects to each address in order; nothing else is set on the socket.
asio::awaitable<Result<asio::ip::tcp::socket, SocketError>> connect_socket(std::string host, std::uint16_t port);

// connect_socket with TCP_NODELAY set, as a Stream; IoFailed with the failure's text.
asio::awaitable<Result<StreamPtr>> connect_direct(std::string host, std::uint16_t port);

// The stream to the server named by `url_text`: through a tunnel when `proxy` holds anything
// but white space, directly otherwise. An HTTPS proxy is verified against `roots` (the
// built-in roots when null).
asio::awaitable<Result<StreamPtr>> connect_stream(std::optional<std::string> proxy,
                                                  std::string url_text, bool ws_default_ports,
                                                  tls::ConfigPtr roots = nullptr);

}  // namespace quvo::transport
