// A client's route read from its URL and proxy texts: the port rules of each transport, the
// errors in the order an attempt meets them, and what a blank proxy means.
#include <gtest/gtest.h>

#include "core/transport/route.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;

struct RouteCase {
  const char* url;
  bool websocket;
  const char* host;
  std::uint16_t port;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, PortRules) {
  const auto& c = GetParam();
  auto r = route_to(c.url, std::nullopt, c.websocket);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->server.host, c.host);
  EXPECT_EQ(r->server.port, c.port);
  EXPECT_EQ(r->upgrade.has_value(), c.websocket);
  EXPECT_FALSE(r->proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Routes,
    ::testing::Values(RouteCase{"tcp://x7q-game.example:2001", false, "x7q-game.example", 2001},
                      RouteCase{"tcp://x7q-game.example", false, "x7q-game.example", 443},
                      RouteCase{"ws://host/", true, "host", 80},
                      RouteCase{"http://host", true, "host", 80},
                      RouteCase{"ws://host/x7q-", false, "host", 443},        // plain TCP: no TLS, 443
                      RouteCase{"http://host:80/x7q-", false, "host", 443},   // the default port is dropped
                      RouteCase{"wss://host:443/", true, "host", 443},
                      RouteCase{"https://host/", true, "host", 443},
                      RouteCase{"wss://host:8443/", true, "host", 8443},
                      RouteCase{"ws://[::1]:9000/", true, "::1", 9000}));

struct BadSettings {
  const char* url;
  const char* proxy;  // nullptr: none
  bool websocket;
  const char* message;
};

class RouteErrors : public ::testing::TestWithParam<BadSettings> {};

TEST_P(RouteErrors, Texts) {
  const auto& c = GetParam();
  auto r = route_to(c.url, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt, c.websocket);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RouteErrors,
    ::testing::Values(
        BadSettings{"x7q-game.example:2001/path", nullptr, false, "URL has no host: x7q-game.example:2001/path"},
        BadSettings{"game server", nullptr, false, "URL parse error: relative URL without a base"},
        BadSettings{"tcp://x7q-host:70000", nullptr, false, "URL parse error: invalid port number"},
        BadSettings{"ws://", nullptr, true, "URL parse error: empty host"},
        BadSettings{"ws//host", nullptr, true, "URL parse error: relative URL without a base"},
        BadSettings{"file:///x", nullptr, true, "websocket error: unsupported URL scheme: file"},
        BadSettings{"tcp:relative", nullptr, false, "URL has no host: tcp:relative"},
        // The URL is judged first, then the proxy.
        BadSettings{"ws://", "ftp://p:1", true, "URL parse error: empty host"},
        BadSettings{"ws://host/", "ftp://p:1", true, "unsupported proxy scheme: ftp"},
        BadSettings{"ws://host/", "http://user:pa/ss@127.0.0.1:x", true,
                    "invalid proxy: http://user:***@127.0.0.1:x: invalid port number"}));

TEST(Route, ABlankProxyMeansNoneAndAProxyIsReadOnce) {
  auto blank = route_to("ws://host/", std::string(" \t\n "), true);
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->proxy);
  auto proxied = route_to("ws://host/", std::string("  socks5://u:p@127.0.0.1:1080 "), true);
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  ASSERT_TRUE(proxied->proxy);
  EXPECT_EQ(proxied->proxy->scheme, "socks5");
  EXPECT_EQ(proxied->proxy->port, 1080);
  EXPECT_EQ(proxied->proxy->credentials.password, "p");
}

}  // namespace
