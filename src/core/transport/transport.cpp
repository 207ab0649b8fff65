// Connecting the plain-TCP transport.
#include "core/transport/transport.hpp"

#include "core/transport/connect.hpp"

namespace quvo::transport {

asio::awaitable<Result<Transport>> connect_tcp(std::string url_text, std::optional<std::string> proxy) {
  auto stream = co_await connect_stream(std::move(proxy), std::move(url_text), false);
  if (!stream) co_return fail(std::move(stream).error());
  co_return Transport(TcpTransport(std::move(*stream)));
}

}  // namespace quvo::transport
