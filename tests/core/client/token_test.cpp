// The local-proxy token: its form, and a fresh one every time.
#include <gtest/gtest.h>

#include <regex>

#include "core/client/token.hpp"

using namespace quvo::client;

TEST(Token, IsThirtyTwoHexDigitsAndFresh) {
  std::string a = generate_proxy_token(), b = generate_proxy_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_url_safe_token(a));
}
