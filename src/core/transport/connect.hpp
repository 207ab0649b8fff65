// Opening the byte stream a transport runs over: a direct TCP connection (every resolved address
// in order, TCP_NODELAY set) or a proxy tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/route.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport {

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

// The stream to the route's server: through its proxy's tunnel when it has one, directly
// otherwise. An HTTPS proxy is verified against `roots` (the built-in roots when null).
asio::awaitable<Result<StreamPtr>> connect_stream(const Route& route, tls::ConfigPtr roots = nullptr);

}  // namespace quvo::transport
