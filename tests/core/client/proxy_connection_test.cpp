// The local proxy's accept and connection tasks over real sockets: the bound on a handshake that
// never completes, the refusal's bytes, and the listener's life. The relay itself is tested end
// to end with a real WebSocket client (tests/python/test_local_proxy.py).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/client/proxy_accept.hpp"
#include "core/client/proxy_connection.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::client;
using namespace quvo::testing;
using Clock = std::chrono::steady_clock;

std::shared_ptr<ClientShared> proxied(std::string token = "tok-1") {
  ClientSettings s;
  s.ws_proxy_token = std::move(token);
  s.ws_proxy_port = 0;
  return std::make_shared<ClientShared>(std::move(s), 16);
}

// The server side of one loopback connection, on a strand as the accept task hands it over,
// and the client side to play the local program with.
struct Pair {
  explicit Pair(asio::io_context& io) : listener(io), client(io) {
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port()));
    server = listener.acceptor().accept(asio::make_strand(io));
  }
  Listener listener;
  tcp::socket client;
  tcp::socket server{asio::make_strand(listener.acceptor().get_executor())};
};

asio::awaitable<bool> read_until_eof(tcp::socket& s, std::string& got) {
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::eof;
}

std::string read_to_end(asio::io_context& io, tcp::socket& s) {
  std::string got;
  auto fut = spawn(io, read_until_eof(s, got));
  wait_ready(io, fut);
  EXPECT_TRUE(*fut.get());
  return got;
}

TEST(ProxyConnection, AHandshakeDribbledInIsCutAtTheLimitAsAWhole) {
  asio::io_context io;
  Pair pair(io);
  auto shared = proxied();
  auto served = spawn(io, serve_local_client(std::move(pair.server), shared, {.handshake_limit = 300ms}));
  const std::string request = "GET /?token=tok-1 HTTP/1.1\r\nHost: x\r\n";
  const auto started = Clock::now();
  for (std::size_t i = 0; i < request.size() && served.wait_for(0s) != std::future_status::ready; ++i) {
    peer_write(pair.client, request.substr(i, 1));  // a byte well inside the limit every time
    pump(io, 20ms);
  }
  wait_ready(io, served, 2000ms);
  const auto took = Clock::now() - started;
  auto outcome = *served.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message().rfind("websocket error: local proxy handshake: ", 0), 0u)
      << outcome.error().message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(read_to_end(io, pair.client), "");
  EXPECT_EQ(shared->proxy_broadcast->subscriber_count(), 0u);
}

TEST(ProxyConnection, AWrongTokenGets401WithItsBodyAndNoSubscription) {
  asio::io_context io;
  Pair pair(io);
  auto shared = proxied();
  auto served = spawn(io, serve_local_client(std::move(pair.server), shared));
  peer_write(pair.client,
             "GET /?token=tok-1 HTTP/1.1\r\nHost: x\r\nX-Quvo-Token: tok-2\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string response = read_to_end(io, pair.client);
  wait_ready(io, served);
  auto outcome = *served.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "websocket error: local proxy handshake: invalid or missing token");
  EXPECT_EQ(response.rfind("HTTP/1.1 401 ", 0), 0u) << response;
  EXPECT_NE(response.find("\r\nContent-Length: 24\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\ninvalid or missing token")) << response;
  EXPECT_EQ(shared->proxy_broadcast->subscriber_count(), 0u);
}

// Dropping the task frees the port, and a stop request ends it alone.
TEST(ProxyAccept, TheListenerClosesWhenTheTaskIsDroppedOrStopped) {
  for (const bool by_stop : {false, true}) {
    asio::io_context io;
    auto shared = proxied();
    auto listener = LocalProxy::open(io.get_executor(), 0, "tok-1");
    ASSERT_TRUE(listener.ok());
    const auto port = listener->acceptor().local_endpoint().port();
    std::optional<ProxyAcceptTask> task(ProxyAcceptTask::start(io.get_executor(), std::move(*listener), shared));
    settle(io);
    EXPECT_FALSE(connect_to(io, port));
    if (by_stop) {
      shared->request_shutdown();
      settle(io);
    } else {
      task.reset();
      settle(io);
    }
    EXPECT_EQ(connect_to(io, port), asio::error::connection_refused) << (by_stop ? "stopped" : "dropped");
    EXPECT_TRUE(LocalProxy::open(io.get_executor(), port, "tok-1").ok());
  }
}

}  // namespace
