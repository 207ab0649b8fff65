// Client construction: the checks, their order, and the derived values.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "core/client/options.hpp"

using namespace quvo::client;

TEST(Options, Fnv1aMatchesReferenceValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Options, SipHashMatchesReferenceVectors) {
  // The reference SipHash-2-4 vectors with key 00..0f validate the shared round structure.
  std::array<std::uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  unsigned char msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(siphash(key, msg, 0, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(key, msg, 1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_NE(siphash13(key, msg, 8), siphash(key, msg, 8, 2, 4));
}

TEST(Options, UserAgentChoice) {
  std::vector<std::string> two{"A", "B"};
  // No username hashes to the offset basis, which is odd: index 1.
  EXPECT_EQ(choose_user_agent(std::nullopt, two, std::nullopt), "B");
  EXPECT_EQ(choose_user_agent(std::nullopt, two, std::string()), "B");
  EXPECT_EQ(choose_user_agent(std::nullopt, std::vector<std::string>{}, std::nullopt), kDefaultUserAgent);
  EXPECT_EQ(choose_user_agent(std::string("mine"), two, std::string("u")), "mine");
  std::string u = "player-7";
  EXPECT_EQ(choose_user_agent(std::nullopt, two, u), two[fnv1a64(u) % 2]);
}

TEST(Options, TokenIsThirtyTwoHexDigitsAndFresh) {
  std::string a = generate_proxy_token(), b = generate_proxy_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_url_safe_token(a));
}

TEST(Options, DerivedSettings) {
  ClientOptions o;
  o.url = "tcp://x7q-host:1";
  auto s = make_settings(o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->use_websocket);
  EXPECT_EQ(s->origin, kDefaultOrigin);
  EXPECT_EQ(s->ok_error_codes, (std::vector<std::int32_t>{0, 453}));
  EXPECT_FALSE(s->ws_proxy_token.has_value());
  EXPECT_EQ(s->describe(7), "Unknown error code");

  o.ws_proxy_token = "bad token";
  auto bad = make_settings(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ws_proxy_token must be non-empty and URL-safe (A-Z a-z 0-9 - _ . ~)");
}
