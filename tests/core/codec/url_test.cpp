// The URL parser: the parts connecting and the handshake read, and the parser's reasons.
#include <gtest/gtest.h>

#include "core/codec/url.hpp"

namespace {

using quvo::codec::parse_url;

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;  // nullptr: none
  int port;          // -1: none
  const char* path;
  const char* query;  // nullptr: none
};

class UrlParts : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParts, Parsed) {
  const auto& c = GetParam();
  auto u = parse_url(c.text);
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, c.scheme);
  if (c.host) {
    ASSERT_TRUE(u->host.has_value());
    EXPECT_EQ(*u->host, c.host);
  } else {
    EXPECT_FALSE(u->host.has_value());
  }
  EXPECT_EQ(u->port ? int(*u->port) : -1, c.port);
  EXPECT_EQ(u->path, c.path);
  if (c.query) {
    ASSERT_TRUE(u->query.has_value());
    EXPECT_EQ(*u->query, c.query);
  } else {
    EXPECT_FALSE(u->query.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParts,
    ::testing::Values(
        UrlCase{"tcp://x7q-game.example:2001", "tcp", "x7q-game.example", 2001, "", nullptr},
        UrlCase{"TCP://X7Q-Game.example", "tcp", "X7Q-Game.example", -1, "", nullptr},
        UrlCase{"wss://Game.Example:443/socket?x=1#frag", "wss", "game.example", -1, "/socket", "x=1"},
        UrlCase{"ws://host:80", "ws", "host", -1, "/", nullptr},
        UrlCase{"wss://host:8443", "wss", "host", 8443, "/", nullptr},
        UrlCase{"https://host:80/", "https", "host", 80, "/", nullptr},
        UrlCase{"  ws://h\t/a b?q r  ", "ws", "h", -1, "/a%20b", "q%20r"},
        UrlCase{"http://127.1/", "http", "127.0.0.1", -1, "/", nullptr},
        UrlCase{"http://0x7f.0.0.1:8080", "http", "127.0.0.1", 8080, "/", nullptr},
        UrlCase{"ws://[0:0::1]:9000/", "ws", "[::1]", 9000, "/", nullptr},
        UrlCase{"http://h/a/./b/../c/%2e%2E/d", "http", "h", -1, "/a/d", nullptr},
        UrlCase{"http:\\\\h\\p\\q", "http", "h", -1, "/p/q", nullptr},
        UrlCase{"ws://h/\xC3\xA9", "ws", "h", -1, "/%C3%A9", nullptr},
        UrlCase{"x7q-game:2001", "x7q-game", nullptr, -1, "2001", nullptr}));

TEST(UrlUserinfo, KeptAsWritten) {
  auto u = parse_url("http://user:p%40ss@proxy.example:3128");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host, "proxy.example");
  EXPECT_EQ(u->port, 3128);

  auto bare = parse_url("socks5://user@127.0.0.1");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->username, "user");
  EXPECT_FALSE(bare->password.has_value());
  EXPECT_EQ(bare->host_for_connect(), "127.0.0.1");
}

struct UrlError {
  const char* text;
  const char* reason;
};

class UrlErrors : public ::testing::TestWithParam<UrlError> {};

TEST_P(UrlErrors, Reason) {
  auto u = parse_url(GetParam().text);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().kind, quvo::ErrorKind::UrlParse);
  EXPECT_EQ(u.error().detail, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlErrors,
    ::testing::Values(UrlError{"", "relative URL without a base"},
                      UrlError{"/just/a/path", "relative URL without a base"},
                      UrlError{"1ws://host", "relative URL without a base"},
                      UrlError{"ws://host:65536", "invalid port number"},
                      UrlError{"ws://host:8o", "invalid port number"},
                      UrlError{"ws://", "empty host"},
                      UrlError{"ws://:80/", "empty host"},
                      UrlError{"ws://user@/", "empty host"},
                      UrlError{"ws://bad host/", "invalid domain character"},
                      UrlError{"ws://a%25b/", "invalid domain character"},
                      UrlError{"tcp://a<b/", "invalid domain character"},
                      UrlError{"ws://1.2.3.256/", "invalid IPv4 address"},
                      UrlError{"ws://[::1/", "invalid IPv6 address"},
                      UrlError{"ws://[12345::]/", "invalid IPv6 address"}));

}  // namespace
