// The local endpoint's token: its form, and a fresh one every time.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string_view>

#include "core/relay/token.hpp"

using namespace quvo::relay;

TEST(Token, IsThirtyTwoHexDigitsAndFresh) {
  std::string a = generate_token(), b = generate_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_url_safe_token(a));
}

// Which token a request presents: the header (any case of its name is the caller's lookup)
// when its value is visible ASCII, else the first "token=" pair of the query.
TEST(Token, PresentedByHeaderElseFirstTokenPair) {
  struct Case {
    std::optional<std::string_view> header;
    std::string_view target;
    std::optional<std::string_view> presented;
  };
  const Case cases[] = {
      {std::nullopt, "/?token=T", "T"},
      {std::nullopt, "/any/path?a=1&token=T", "T"},
      {std::nullopt, "/?token=T&token=U", "T"},
      {std::nullopt, "/?xtoken=T&token=U", "U"},
      {std::nullopt, "/?tok=T", std::nullopt},
      {std::nullopt, "/?Token=T", std::nullopt},
      {std::nullopt, "/token=T", std::nullopt},
      {std::nullopt, "/?token=", ""},
      {std::nullopt, "/?token=T%41", "T%41"},  // as written, not percent-decoded
      {std::nullopt, "/?token=T#frag", "T"},
      {std::nullopt, "/", std::nullopt},
      {"H", "/?token=T", "H"},  // the header wins, right or wrong
      {"", "/?token=T", ""},
      {"with space\tand tab", "/", "with space\tand tab"},
      {"bad\x01", "/?token=T", "T"},  // not visible ASCII: the query decides
      {"caf\xc3\xa9", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presented_token(c.header, c.target), c.presented)
        << "header " << c.header.value_or("(none)") << ", target " << c.target;
  }
}

TEST(Token, MatchesOnlyTheSameBytes) {
  EXPECT_TRUE(token_matches("abc123", "abc123"));
  const std::string_view others[] = {"", "abc12", "abc1234", "Abc123", "abc124", "xbc123", {"abc12\0", 6}};
  for (std::string_view other : others)
    EXPECT_FALSE(token_matches(other, "abc123")) << other;
}
