// Object construction: members sorted bytewise, later duplicates winning, at every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/json/value.hpp"

namespace json = quvo::json;

namespace {

TEST(ObjectFromMembers, MatchesAnOrderedMapWithLastWriteWins) {
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    const int n = static_cast<int>(rng() % 40);
    json::Members members;
    std::map<std::string, json::Value> expected;
    for (int i = 0; i < n; ++i) {
      // Few distinct keys, so duplicates are frequent; some keys differ only past a prefix.
      std::string key = std::string(rng() % 3, 'k') + static_cast<char>('a' + rng() % 6);
      members.emplace_back(key, json::Value(i));
      expected[key] = json::Value(i);
    }
    json::Object o = json::Object::from_members(members);
    ASSERT_EQ(o.size(), expected.size());
    auto it = expected.begin();
    for (const auto& [key, value] : o) {
      EXPECT_EQ(key, it->first);
      EXPECT_EQ(value, it->second);
      ++it;
    }
  }
}

TEST(ObjectFromMembers, KeysCompareAsBytes) {
  json::Object o = json::Object::from_members(
      {{"\xc3\xa9", json::Value(1)}, {"z", json::Value(2)}, {"Z", json::Value(3)},
       {"", json::Value(4)}});
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "Z", "z", "\xc3\xa9"}));
}

}  // namespace
