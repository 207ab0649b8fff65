// Connecting either transport, and what only one of them does.
#include "core/transport/transport.hpp"

#include "core/transport/connect.hpp"

namespace quvo::transport {

asio::awaitable<Result<void>> Transport::flush_control() {
  if (auto* ws = std::get_if<WsTransport>(&v_)) co_return co_await ws->flush_control();
  co_return Result<void>{};
}

asio::awaitable<Result<Transport>> connect_tcp(std::string url_text, std::optional<std::string> proxy) {
  auto stream = co_await connect_stream(std::move(proxy), std::move(url_text), false);
  if (!stream) co_return fail(std::move(stream).error());
  co_return Transport(TcpTransport(std::move(*stream)));
}

asio::awaitable<Result<Transport>> connect_websocket(std::string url_text, std::optional<std::string> proxy,
                                                     std::string user_agent, std::string origin,
                                                     tls::ConfigPtr roots) {
  auto ws = co_await connect_ws(std::move(url_text), std::move(proxy), std::move(user_agent), std::move(origin),
                                std::move(roots));
  if (!ws) co_return fail(std::move(ws).error());
  co_return Transport(std::move(*ws));
}

}  // namespace quvo::transport
