// Opening the stream a transport runs over: direct connections to real listeners on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/transport/connect.hpp"
#include "core/transport/route.hpp"
#include "core/transport/transport.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;

Route route(const std::string& url, std::optional<std::string> proxy = std::nullopt) {
  auto r = read_endpoint(url, proxy, false).route;
  if (!r) throw std::runtime_error("bad route in test: " + r.error().message());
  return std::move(*r);
}

TEST(Connect, RefusedPortIsAnIoError) {
  asio::io_context io;
  std::uint16_t port;
  {
    Listener gone(io);
    port = gone.port();
  }
  auto r = run_co(io, connect_tcp(route("tcp://127.0.0.1:" + std::to_string(port) + "/x7q-")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: Connection refused");
}

TEST(Connect, SetsNoDelayAndTriesEveryAddress) {
  asio::io_context io;
  Listener listener(io);  // IPv4 only: "localhost" may resolve to ::1 first, which refuses
  auto accepted = spawn(io, listener.accept());
  auto r = run_co(io, connect_direct("localhost", listener.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto* tcp_stream = dynamic_cast<TcpStream*>(r->get());
  ASSERT_NE(tcp_stream, nullptr);
  asio::ip::tcp::no_delay nd;
  tcp_stream->socket().get_option(nd);
  EXPECT_TRUE(nd.value());
}

TEST(Connect, WhiteSpaceProxyConnectsDirectly) {
  asio::io_context io;
  Listener listener(io);
  auto accepted = spawn(io, listener.accept());
  auto r = run_co(io, connect_tcp(route(listener.url("tcp") + "/x7q-", std::string(" \t\n "))));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->is_tcp());
  wait_ready(io, accepted);
}

}  // namespace
