// Opening the stream a transport runs over: host and port from the URL, the errors that name
// a bad URL, and direct connections to real listeners on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/transport/connect.hpp"
#include "core/transport/transport.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;

struct TargetCase {
  const char* url;
  bool ws_ports;
  const char* host;
  std::uint16_t port;
};

class TargetOf : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetOf, PortRules) {
  const auto& c = GetParam();
  auto t = target_of(c.url, c.ws_ports);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->host, c.host);
  EXPECT_EQ(t->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetOf,
    ::testing::Values(TargetCase{"tcp://x7q-game.example:2001", false, "x7q-game.example", 2001},
                      TargetCase{"tcp://x7q-game.example", false, "x7q-game.example", 443},
                      TargetCase{"ws://host/", true, "host", 80},
                      TargetCase{"http://host", true, "host", 80},
                      TargetCase{"ws://host/", false, "host", 443},
                      TargetCase{"http://host:80/", false, "host", 443},  // default port dropped
                      TargetCase{"wss://host:443/", true, "host", 443},
                      TargetCase{"wss://host:8443/", true, "host", 8443},
                      TargetCase{"tcp://x7q-a:1", true, "x7q-a", 1},
                      TargetCase{"ws://[::1]:9000/", true, "::1", 9000}));

struct BadUrl {
  const char* url;
  const char* message;
};

class TargetErrors : public ::testing::TestWithParam<BadUrl> {};

TEST_P(TargetErrors, Texts) {
  auto t = target_of(GetParam().url, false);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetErrors,
    ::testing::Values(BadUrl{"x7q-game.example:2001/path", "URL has no host: x7q-game.example:2001/path"},
                      BadUrl{"game server", "URL parse error: relative URL without a base"},
                      BadUrl{"tcp://x7q-host:70000", "URL parse error: invalid port number"},
                      BadUrl{"ws://", "URL parse error: empty host"},
                      BadUrl{"tcp:relative", "URL has no host: tcp:relative"}));

TEST(Connect, RefusedPortIsAnIoError) {
  asio::io_context io;
  std::uint16_t port;
  {
    Listener gone(io);
    port = gone.port();
  }
  auto r = run_co(io, connect_tcp("tcp://127.0.0.1:" + std::to_string(port), std::nullopt));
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
  auto r = run_co(io, connect_tcp(listener.url("tcp") + "/x7q-", std::string(" \t\n ")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->is_tcp());
  wait_ready(io, accepted);
}

}  // namespace
