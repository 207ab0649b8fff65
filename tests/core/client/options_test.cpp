// Client construction: the checks, their order, and the derived values.
#include <gtest/gtest.h>

#include <cmath>

#include "core/client/options.hpp"
#include "core/codec/identity.hpp"

using namespace quvo::client;

// Only the URL is set here, so everything else checked comes from make_settings's defaults; code 7
// has no description of its own.
TEST(Options, DerivedSettings) {
  ClientOptions o;
  o.url = "tcp://x7q-host:1";
  auto s = make_settings(o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->endpoint.use_websocket);
  EXPECT_EQ(s->origin, kDefaultOrigin);
  EXPECT_EQ(s->user_agent, quvo::codec::kDefaultUserAgent);  // the identity's choice, tested there
  EXPECT_EQ(s->ok_error_codes, (std::vector<std::int32_t>{0, 453}));
  EXPECT_FALSE(s->ws_proxy_token.has_value());
  EXPECT_EQ(s->describe(7), "Unknown error code");

  // The space fails the URL-safe check, so the whole construction fails.
  o.ws_proxy_token = "bad token";
  auto bad = make_settings(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ws_proxy_token must be non-empty and URL-safe (A-Z a-z 0-9 - _ . ~)");
}
