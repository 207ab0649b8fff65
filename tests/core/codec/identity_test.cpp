// Browser identity: which User-Agent a client presents and the client hints it implies.
#include <gtest/gtest.h>

#include "core/codec/identity.hpp"

namespace {

using namespace quvo::codec;

using Agents = std::optional<std::vector<std::string>>;
using Text = std::optional<std::string>;

// One choice: an explicit User-Agent, a candidate list, a username, and the expected pick.
struct ChoiceCase {
  Text user_agent;
  Agents candidates;
  Text username;
  const char* expected;
};

class UserAgentChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(UserAgentChoice, Picked) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_user_agent(c.user_agent, c.candidates, c.username), c.expected);
}

const std::vector<std::string> kThree{"A", "B", "C"};

// An explicit User-Agent wins, even when empty. Otherwise a candidate is picked by hashing the
// username modulo the list size, and a missing username hashes like an empty one. An empty or
// missing list gives the default agent.
INSTANTIATE_TEST_SUITE_P(
    Options, UserAgentChoice,
    ::testing::Values(
        ChoiceCase{"mine", kThree, "abc", "mine"},               // given wins over the list
        ChoiceCase{"", kThree, std::nullopt, ""},                // even when empty
        ChoiceCase{std::nullopt, kThree, std::nullopt, "C"},     // offset basis % 3 == 2
        ChoiceCase{std::nullopt, kThree, "", "C"},               // no bytes hashed either way
        ChoiceCase{std::nullopt, kThree, "abc", "A"},            // 0xe71fa2190541574b % 3 == 0
        ChoiceCase{std::nullopt, std::vector<std::string>{}, "abc", "QUVO-Kest/0.1"},
        ChoiceCase{std::nullopt, std::nullopt, "abc", "QUVO-Kest/0.1"},
        ChoiceCase{std::nullopt, std::vector<std::string>{"only"}, "x", "only"}));

struct HintCase {
  const char* user_agent;
  bool hints;
  const char* brands;  // nullptr: no sec-ch-ua
  const char* platform;
};

class ClientHints : public ::testing::TestWithParam<HintCase> {};

// All three derived values are checked together for each User-Agent.
TEST_P(ClientHints, Derived) {
  const auto& c = GetParam();
  EXPECT_EQ(sends_client_hints(c.user_agent), c.hints);
  auto brands = brand_list(c.user_agent);
  if (c.brands) {
    ASSERT_TRUE(brands.has_value());
    EXPECT_EQ(*brands, c.brands);
  } else {
    // The streamed text is built only when the expectation fails, which is exactly when brands
    // holds a value.
    EXPECT_FALSE(brands.has_value()) << *brands;
  }
  EXPECT_EQ(platform_hint(c.user_agent), c.platform);
}

constexpr const char* kChrome120 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// Brands follow the Edg/ version when present, otherwise Chrome/; versions not read this way give
// 122, as with "abc.1", ".5" and "Chrome/121 Safari". Firefox sends no hints, while the default
// agent sends hints without brands. For the platform, Windows outranks Macintosh, which outranks
// X11 and Linux; a string with none of them gives "Windows".
INSTANTIATE_TEST_SUITE_P(
    UserAgents, ClientHints,
    ::testing::Values(
        HintCase{kChrome120, true, R"("Not A(Brand";v="99", "Google Chrome";v="120", "Chromium";v="120")", R"("Windows")"},
        HintCase{"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Chrome/119.0 Safari/537.36 Edg/118.0.2088.76", true,
                 R"("Not A(Brand";v="99", "Microsoft Edge";v="118", "Chromium";v="118")", R"("macOS")"},
        HintCase{"X11; Linux x86_64 Chrome/121", true, R"("Not A(Brand";v="99", "Google Chrome";v="121", "Chromium";v="121")",
                 R"("Linux")"},
        HintCase{"Chrome/abc.1", true, R"("Not A(Brand";v="99", "Google Chrome";v="122", "Chromium";v="122")", R"("Windows")"},
        HintCase{"Chrome/121 Safari", true, R"("Not A(Brand";v="99", "Google Chrome";v="122", "Chromium";v="122")",
                 R"("Windows")"},
        HintCase{"Chrome/.5", true, R"("Not A(Brand";v="99", "Google Chrome";v="122", "Chromium";v="122")", R"("Windows")"},
        HintCase{"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", false, nullptr, R"("Linux")"},
        HintCase{"QUVO-Kest/0.1", true, nullptr, R"("Windows")"},
        HintCase{"Macintosh X11", true, nullptr, R"("macOS")"},
        HintCase{"Android; Linux", true, nullptr, R"("Linux")"},
        HintCase{"X11 Macintosh Windows", true, nullptr, R"("Windows")"},
        HintCase{"windows macintosh", true, nullptr, R"("Windows")"}));  // tests are case-sensitive

}  // namespace
