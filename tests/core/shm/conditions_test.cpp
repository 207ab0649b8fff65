// The filter language: where_clause text, the conditions built from it, and the text
// operators against full Unicode lower-casing of both sides.
#include <gtest/gtest.h>

#include <utility>

#include "core/shm/conditions.hpp"
#include "core/text/lower.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::parse_json;

// ---- where_clause text ---------------------------------------------------------------------

class WhereClauseText : public ::testing::TestWithParam<const char*> {};

TEST_P(WhereClauseText, IsRefused) {
  auto w = parse_where_clause(GetParam());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("invalid where_clause JSON: ", 0), 0u) << w.error().message();
  EXPECT_GT(w.error().message().size(), std::string("invalid where_clause JSON: ").size());
}

INSTANTIATE_TEST_SUITE_P(Malformed, WhereClauseText,
                         ::testing::Values("", "   ", "[]", "{} x", "{}{}", R"({"a":1)", "null",
                                           "\"{}\"", "\f{}", "{}\v", R"({"a":01})"));

TEST(WhereClause, BuildsOneConditionPerKeyInKeyOrder) {
  auto empty = parse_where_clause(" \t\r\n{ } \n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->conditions.empty());

  auto w = parse_where_clause(R"({"b":1,"a":{"$gt":"1e1","$in":3,"$nope":1,"$contains":"\u00c9X"},"b":2})");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_EQ(w->conditions.size(), 2u);
  const auto& a = w->conditions[0];
  EXPECT_EQ(a.field, "a");
  ASSERT_EQ(a.operators.size(), 4u);  // in key order: $contains, $gt, $in, $nope
  EXPECT_EQ(a.operators[0].kind, OpKind::Contains);
  EXPECT_EQ(a.operators[0].text, "\xc3\xa9x");
  EXPECT_EQ(a.operators[1].kind, OpKind::Gt);
  EXPECT_EQ(a.operators[1].number, 10.0);
  EXPECT_EQ(a.operators[2].kind, OpKind::Invalid);
  EXPECT_EQ(a.operators[3].kind, OpKind::Invalid);
  const auto& b = w->conditions[1];
  ASSERT_EQ(b.operators.size(), 1u);
  EXPECT_EQ(b.operators[0].kind, OpKind::Eq);
  EXPECT_EQ(b.operators[0].value, json::Value(2));  // the later duplicate wins
}

TEST(TextOperators, AgreeWithLowerCasingBothSides) {
  // Whatever path evaluates the operator (in-place ASCII or lower-cased copies), the result
  // is that of lower-casing both texts fully.
  const char* texts[] = {"Tower", "TOWER of LONDON", "kelvin", "\u00c9COLE", "stra\u00dfe", "\u0130stanbul",
                         "OS\u03a3", "", "a", "Tower 1234", "x\u212ay"};
  const char* operands[] = {"tow", "ON", "\u212a", "\u00e9co", "STRA\u00dfE", "i\u0307s", "\u03c3",
                            "\u03c2", "", "A", "1234", "Tower 1234!", "XKY"};
  const std::pair<const char*, OpKind> kinds[] = {
      {"$contains", OpKind::Contains}, {"$startswith", OpKind::StartsWith}, {"$endswith", OpKind::EndsWith}};
  for (const char* t : texts) {
    const std::string subject = parse_json(std::string("\"") + t + "\"").as_string();
    const auto bytes = producer::FlexWriter::single(parse_json(std::string(R"({"f":")") + t + "\"}"));
    const flex::Bytes b{bytes.data(), bytes.size()};
    const flex::Ref record = *flex::root(b);
    for (const char* o : operands) {
      const std::string operand = parse_json(std::string("\"") + o + "\"").as_string();
      for (const auto& [keyword, kind] : kinds) {
        auto where = parse_where_clause(std::string(R"({"f":{")") + keyword + R"(":")" + o + "\"}}");
        ASSERT_TRUE(where.ok());
        ConditionMatcher matcher({&where->conditions[0]});
        const std::string lt = text::to_lower(subject), lo = text::to_lower(operand);
        const bool expected = kind == OpKind::Contains ? lt.find(lo) != std::string::npos
                            : kind == OpKind::StartsWith ? lt.starts_with(lo) : lt.ends_with(lo);
        EXPECT_EQ(matcher.holds(b, record), expected) << t << " " << keyword << " " << o;
      }
    }
  }
}

}  // namespace
}  // namespace quvo::shm
