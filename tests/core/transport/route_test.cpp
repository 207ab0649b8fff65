// A client's endpoint read from its URL and proxy texts: the transport each URL picks, what is
// shown of the texts, the port rules of each transport, what the upgrade asks for, the errors in
// the order an attempt meets them, and what a blank proxy means.
#include <gtest/gtest.h>

#include "core/transport/route.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;

struct ShownCase {
  const char* url;
  const char* proxy;  // nullptr: none
  bool force_ws;
  bool use_websocket;
  const char* shown_url;
  const char* shown_proxy;  // nullptr: none
};

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, TransportAndTexts) {
  const auto& c = GetParam();
  const auto e = read_endpoint(c.url, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt, c.force_ws);
  EXPECT_EQ(e.use_websocket, c.use_websocket);
  EXPECT_EQ(e.shown_url, c.shown_url);
  EXPECT_EQ(e.shown_proxy, c.shown_proxy ? std::optional<std::string>(c.shown_proxy) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Shown,
    ::testing::Values(ShownCase{"tcp://x7q-game.example:2001", nullptr, false, false, "tcp://x7q-game.example:2001"},
                      ShownCase{"tcp://x7q-game.example:2001", nullptr, true, true, "tcp://x7q-game.example:2001"},
                      ShownCase{"ws://host/x7q-", nullptr, false, false, "ws://host/x7q-"},
                      ShownCase{"tcp://X7Q-upper:1", nullptr, false, true, "tcp://X7Q-upper:1"},  // case counts
                      ShownCase{"x7q-", nullptr, false, false, "x7q-"},  // a text that cannot parse still has one
                      ShownCase{"wss://user:pa55@play.example/ws", "socks5://me:s/e?c#r\\et@127.0.0.1:1080", false,
                                true, "wss://user:***@play.example/ws", "socks5://me:***@127.0.0.1:1080"},
                      ShownCase{"ws://host/", " \t", false, true, "ws://host/", " \t"}));

struct RouteCase {
  const char* url;
  bool websocket;
  const char* host;
  std::uint16_t port;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, PortRules) {
  const auto& c = GetParam();
  const auto e = read_endpoint(c.url, std::nullopt, false);
  EXPECT_EQ(e.use_websocket, c.websocket);
  ASSERT_TRUE(e.route.ok()) << e.route.error().message();
  EXPECT_EQ(e.route->host, c.host);
  EXPECT_EQ(e.route->port, c.port);
  EXPECT_FALSE(e.route->proxy);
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

struct UpgradeCase {
  const char* url;
  const char* expected;  // "tls|plain Host resource", or the error's display text
};

// What the upgrade request names, as the WebSocket transport builds it from the route.
std::string describe(const Result<Route>& r) {
  if (!r) return r.error().message();
  return std::string(r->upgrade.tls ? "tls " : "plain ") + codec::ws::host_header(r->host, r->port, r->upgrade.tls) +
         " " + r->upgrade.resource;
}

class Upgrades : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(Upgrades, FromUrl) {
  EXPECT_EQ(describe(read_endpoint(GetParam().url, std::nullopt, /*force_ws=*/true).route), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Upgrades,
    ::testing::Values(UpgradeCase{"ws://game.example", "plain game.example /"},
                      UpgradeCase{"ws://Game.Example/socket?x=1#frag", "plain game.example /socket?x=1"},
                      UpgradeCase{"http://h:80/a?", "plain h /a?"},
                      UpgradeCase{"ws://h:8080", "plain h:8080 /"},
                      UpgradeCase{"ws://h:443", "plain h:443 /"},
                      UpgradeCase{"wss://host:443/", "tls host /"},
                      UpgradeCase{"wss://host:8443/", "tls host:8443 /"},
                      UpgradeCase{"https://[::1]:9000/p?q r", "tls [::1]:9000 /p?q%20r"},
                      UpgradeCase{"tcp://x7q-game.example", "websocket error: unsupported URL scheme: tcp"},
                      UpgradeCase{"tcp:relative", "websocket error: unsupported URL scheme: tcp"},
                      UpgradeCase{"game server", "URL parse error: relative URL without a base"},
                      UpgradeCase{"ws://", "URL parse error: empty host"}));

struct BadSettings {
  const char* url;
  const char* proxy;  // nullptr: none
  const char* message;
};

class RouteErrors : public ::testing::TestWithParam<BadSettings> {};

TEST_P(RouteErrors, Texts) {
  const auto& c = GetParam();
  auto r = read_endpoint(c.url, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt, false).route;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RouteErrors,
    ::testing::Values(
        BadSettings{"x7q-game.example:2001/path", nullptr, "URL has no host: x7q-game.example:2001/path"},
        BadSettings{"game server", nullptr, "URL parse error: relative URL without a base"},
        BadSettings{"tcp://x7q-host:70000", nullptr, "URL parse error: invalid port number"},
        BadSettings{"ws://", nullptr, "URL parse error: empty host"},
        BadSettings{"ws//host", nullptr, "URL parse error: relative URL without a base"},
        BadSettings{"file:///x", nullptr, "websocket error: unsupported URL scheme: file"},
        BadSettings{"tcp:x7q-relative", nullptr, "URL has no host: tcp:x7q-relative"},
        // The URL is judged first, then the proxy.
        BadSettings{"ws://", "ftp://p:1", "URL parse error: empty host"},
        BadSettings{"ws://host/", "ftp://p:1", "unsupported proxy scheme: ftp"},
        BadSettings{"ws://host/", "http://user:pa/ss@127.0.0.1:x",
                    "invalid proxy: http://user:***@127.0.0.1:x: invalid port number"}));

TEST(Route, ABlankProxyMeansNoneAndAProxyIsReadOnce) {
  auto blank = read_endpoint("ws://host/", std::string(" \t\n "), false).route;
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->proxy);
  auto proxied = read_endpoint("ws://host/", std::string("  socks5://u:p@127.0.0.1:1080 "), false).route;
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  ASSERT_TRUE(proxied->proxy);
  EXPECT_EQ(proxied->proxy->scheme, "socks5");
  EXPECT_EQ(proxied->proxy->port, 1080);
  EXPECT_EQ(proxied->proxy->credentials.password, "p");
}

}  // namespace
