// The filter language: where_clause text, the conditions built from it, the text operators
// against full Unicode lower-casing of both sides, and layouts learned across many records.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>

#include "core/json/writer.hpp"
#include "core/shm/conditions.hpp"
#include "core/text/lower.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::parse_json;

// ---- where_clause text ---------------------------------------------------------------------

class WhereClauseText : public ::testing::TestWithParam<const char*> {};

// Each text must be refused with a message that begins with the fixed prefix (rfind at 0 tests the
// prefix) and carries some detail after it.
TEST_P(WhereClauseText, IsRefused) {
  auto w = parse_where_clause(GetParam());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("invalid where_clause JSON: ", 0), 0u) << w.error().message();
  EXPECT_GT(w.error().message().size(), std::string("invalid where_clause JSON: ").size());
}

// Cases: empty and blank input, a non-object top level, trailing content, an unclosed object, a
// JSON string holding braces, form feed and vertical tab (not JSON whitespace), and a number with
// a leading zero.
INSTANTIATE_TEST_SUITE_P(Malformed, WhereClauseText,
                         ::testing::Values("", "   ", "[]", "{} x", "{}{}", R"({"a":1)", "null",
                                           "\"{}\"", "\f{}", "{}\v", R"({"a":01})"));

TEST(WhereClause, BuildsOneConditionPerKeyInKeyOrder) {
  // Only JSON's own whitespace surrounds this empty object, so it parses and gives no conditions.
  auto empty = parse_where_clause(" \t\r\n{ } \n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->conditions.empty());

  // "a" comes out first although "b" appears first, and the duplicate "b" gives one condition.
  // "$gt":"1e1" becomes the number 10, "$in" with a non-array and the unknown "$nope" become
  // Invalid, and the "$contains" operand is stored lower-cased.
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
  // Texts and operands mix ASCII with escaped non-ASCII letters, digits, punctuation and empty
  // strings, so both evaluation paths are reached.
  const char* operands[] = {"tow", "ON", "\u212a", "\u00e9co", "STRA\u00dfE", "i\u0307s", "\u03c3",
                            "\u03c2", "", "A", "1234", "Tower 1234!", "XKY"};
  const std::pair<const char*, OpKind> kinds[] = {
      {"$contains", OpKind::Contains}, {"$startswith", OpKind::StartsWith}, {"$endswith", OpKind::EndsWith}};
  for (const char* t : texts) {
    // Each text goes through the JSON parser so its escapes become UTF-8, both for the expected
    // answer and for the record field f.
    const std::string subject = parse_json(std::string("\"") + t + "\"").as_string();
    const auto bytes = producer::FlexWriter::single(parse_json(std::string(R"({"f":")") + t + "\"}"));
    const flex::Bytes b{bytes.data(), bytes.size()};
    const flex::Ref record = *flex::root(b);
    for (const char* o : operands) {
      const std::string operand = parse_json(std::string("\"") + o + "\"").as_string();
      for (const auto& [keyword, kind] : kinds) {
        // A new clause is parsed for every text, operand and operator, and the matcher must give
        // exactly what lower-casing both sides and comparing them gives.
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

// ---- layouts learned across records --------------------------------------------------------

// Records of many layouts: keys drawn from a small set (some the prefix of another, so equal
// counts can hold different keys), in runs of one layout and alone, with a few non-maps.
json::Array mixed_layouts() {
  // Pairs like "a" and "ab" let records with equal key counts hold different keys.
  const char* const names[] = {"a", "ab", "b", "id", "level", "lvl", "zone", "zz"};
  std::mt19937 rng(5);
  json::Array records;
  json::Object run;
  for (int i = 0; i < 600; ++i) {
    // Every 97th record from index 13 is not a map: an integer at odd indices and a one-element
    // array at even ones.
    if (i % 97 == 13) {
      records.push_back(i % 2 ? json::Value(i) : json::Value(json::Array{json::Value("a")}));
      continue;
    }
    // About two in three records start a new layout from a random subset of names, which may be
    // empty; the rest reuse the current key set.
    if (rng() % 3 != 0) {  // a new layout; otherwise the run's goes on with other values
      run = json::Object();
      for (const char* name : names)
        if (rng() % 2) run.set(name, json::Value(nullptr));
    }
    json::Object o;
    for (const auto& [name, unused] : run) {
      // Five value kinds, so operators meet ints, numeric strings, halves, bools and nulls.
      switch (rng() % 5) {
        case 0: o.set(name, json::Value(static_cast<int>(rng() % 4))); break;
        case 1: o.set(name, json::Value(std::to_string(rng() % 4))); break;
        case 2: o.set(name, json::Value(static_cast<double>(rng() % 4) + 0.5)); break;
        case 3: o.set(name, json::Value(rng() % 2 == 0)); break;
        default: o.set(name, json::Value(nullptr)); break;
      }
    }
    records.push_back(json::Value(std::move(o)));
  }
  return records;
}

// label names the test instance; encode turns the record array into a buffer whose root is a
// vector of the records.
struct Encoding {
  const char* label;
  std::function<std::vector<std::uint8_t>(const json::Array&)> encode;
};

class Layouts : public ::testing::TestWithParam<Encoding> {};

// One matcher over every record, in order, learning and recognising layouts, answers as a fresh
// matcher answers for each record alone.
TEST_P(Layouts, RecognisedByTheirKeysWhereverTheKeysSit) {
  const auto records = mixed_layouts();
  const auto bytes = GetParam().encode(records);
  const flex::Bytes b{bytes.data(), bytes.size()};
  // The root is read as a vector and must hold one element per record.
  const auto array = flex::read_vector(b, *flex::root(b));
  ASSERT_TRUE(array.ok());
  ASSERT_EQ(array->count, records.size());
  // The clauses cover equality, $ne across two fields, $gte, $in with mixed types, a null match, a
  // field no record has, and three conditions together.
  for (const char* where : {R"({"level":3})", R"({"a":{"$ne":1},"zone":"2"})", R"({"ab":{"$gte":2}})",
                            R"({"lvl":{"$in":[1,"2"]}})", R"({"zz":null,"b":{"$ne":true}})",
                            R"({"missing":{"$ne":1}})", R"({"a":1.5,"b":{"$lt":3},"id":{"$gt":0}})"}) {
    const auto w = *parse_where_clause(where);
    std::vector<const FieldCondition*> conditions;
    for (const auto& c : w.conditions) conditions.push_back(&c);
    // The learning matcher is reused across every record and carries what it learned forward,
    // while the fresh one starts empty for each record, so any wrong answer from a learned layout
    // shows as a mismatch.
    ConditionMatcher learning(conditions);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < array->count; ++i) {
      const flex::Ref record = *flex::element(b, *array, i);
      ConditionMatcher fresh(conditions);
      const bool expected = fresh.holds(b, record);
      ASSERT_EQ(learning.holds(b, record), expected) << where << " record " << i << ": " << json::to_text(records[i]);
      matched += expected;
    }
    // Requiring some records to match and some not keeps the comparison from passing trivially as
    // all-false or all-true.
    EXPECT_GT(matched, 0u) << where;
    EXPECT_LT(matched, array->count) << where;
  }
}

// The four producers place keys differently: shared key vectors, stock defaults, no key sharing,
// and sharing everything. The label becomes the instance name.
INSTANTIATE_TEST_SUITE_P(
    Producers, Layouts,
    ::testing::Values(
        Encoding{"SharedKeyVectors", [](const json::Array& r) { return producer::FlexWriter::records(r); }},
        Encoding{"StockDefaults", [](const json::Array& r) { return producer::StockWriter::records(r); }},
        Encoding{"KeysNotShared",
                 [](const json::Array& r) { return producer::StockWriter::records(r, flexbuffers::BUILDER_FLAG_NONE); }},
        Encoding{"StockSharingAll",
                 [](const json::Array& r) { return producer::StockWriter::records(r, flexbuffers::BUILDER_FLAG_SHARE_ALL); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quvo::shm
