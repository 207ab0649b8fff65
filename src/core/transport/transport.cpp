// Connecting either transport, and what only one of them does.
#include "core/transport/transport.hpp"

#include "core/transport/connect.hpp"

namespace quvo::transport {

// Only a WebSocket transport ever owes control frames; over plain TCP this returns success without
// writing, so a writer can call it whatever the variant holds.
asio::awaitable<Result<void>> Transport::flush_control() {
  if (auto* ws = std::get_if<WsTransport>(&v_)) co_return co_await ws->flush_control();
  co_return Result<void>{};
}

// The stream from connect_stream, proxy tunnel included, becomes the TCP transport as it is; a
// failure passes its error through unchanged.
asio::awaitable<Result<Transport>> connect_tcp(Route route, tls::ConfigPtr roots) {
  auto stream = co_await connect_stream(route, std::move(roots));
  if (!stream) co_return fail(std::move(stream).error());
  co_return Transport(TcpTransport(std::move(*stream)));
}

asio::awaitable<Result<Transport>> connect_websocket(Route route, std::string user_agent, std::string origin,
                                                     tls::ConfigPtr roots) {
  // The route is moved on whole, because connect_ws adds TLS and the upgrade itself.
  auto ws = co_await connect_ws(std::move(route), std::move(user_agent), std::move(origin), std::move(roots));
  if (!ws) co_return fail(std::move(ws).error());
  co_return Transport(std::move(*ws));
}

}  // namespace quvo::transport
