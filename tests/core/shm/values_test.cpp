// The three value views the conditions compare through: equality, the numeric view and the
// text view, over every value type.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "core/shm/values.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;
using namespace std::string_literals;
using namespace std::string_view_literals;

// One row of the table: `label` names the generated test, `make` builds the value under test, and
// the last four fields are the expected results of the three views for that value.
struct ViewCase {
  const char* label;
  // A factory rather than a value: the table holds only the recipe, and each test run calls it
  // once to build its own Flex.
  std::function<Flex()> make;
  std::string operand;  // JSON text for matches
  bool equal;
  // Empty when the value has no numeric view; a NaN here is checked by kind, because NaN never
  // equals itself.
  std::optional<double> number;
  std::string text;
};

class ValueViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ValueViews, AgreeWithTheirRules) {
  const auto& c = GetParam();
  const Flex f = c.make();
  // The operand is streamed on failure so the row can be found, since several rows share a value
  // and differ only in what they compare against.
  EXPECT_EQ(matches(f.view(), f.root(), parse_json(c.operand)), c.equal) << c.operand;
  const auto n = as_number(f.view(), f.root());
  // EXPECT_EQ would fail on two NaNs, so the FloatNaN row only demands that both are engaged and
  // NaN.
  if (c.number && std::isnan(*c.number))
    EXPECT_TRUE(n && std::isnan(*n));
  else
    EXPECT_EQ(n, c.number);
  // append_text appends, so starting from an empty string leaves exactly the text of this one
  // value.
  std::string text;
  append_text(f.view(), f.root(), text);
  EXPECT_EQ(text, c.text);
}

// Each helper captures its argument by copy and returns a factory, so a table row can be built
// without building any Flex.
auto Int(std::int64_t v) { return [v] { return stock([v](auto& b) { b.Int(v); }); }; }
auto Uint(std::uint64_t v) { return [v] { return stock([v](auto& b) { b.UInt(v); }); }; }
auto Dbl(double v) { return [v] { return stock([v](auto& b) { b.Double(v); }); }; }
auto Str(std::string v) { return [v] { return stock([v](auto& b) { b.String(v); }); }; }
auto Bool(bool v) { return [v] { return stock([v](auto& b) { b.Bool(v); }); }; }
// Builds from JSON text through ours instead of a single builder call, for nulls, maps and arrays.
auto Json(std::string v) { return [v] { return ours(v); }; }

// The label becomes the test name, so each must be unique and a valid identifier. In
// IntExactBeyondDouble, 9007199254740993 is 2^53+1, which a double cannot hold, so the numeric
// view rounds to 2^53. Equality with 2^53 still fails, and the text keeps every digit.
// UintExactBeyondDouble does the same at 2^64−1, whose double is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueViews,
    ::testing::Values(
        ViewCase{"FiveInt", Int(5), "5", true, 5.0, "5"},
        ViewCase{"FiveUint", Uint(5), "5", true, 5.0, "5"},
        ViewCase{"FiveFloat", Dbl(5.0), "5", true, 5.0, "5.0"},
        ViewCase{"FiveString", Str("5"), "5", false, 5.0, "5"},
        ViewCase{"TrueIsNotOne", Bool(true), "1", false, 1.0, "true"},
        ViewCase{"TrueIsTrue", Bool(true), "true", true, 1.0, "true"},
        ViewCase{"FalseNotNull", Bool(false), "null", false, 0.0, "false"},
        ViewCase{"NegativeInt", Int(-3), "-3", true, -3.0, "-3"},
        ViewCase{"IntAgainstHugeUint", Int(-1), "18446744073709551615", false, -1.0, "-1"},
        ViewCase{"IntAgainstFloat", Int(5), "5.5", false, 5.0, "5"},
        ViewCase{"IntExactBeyondDouble", Int(9007199254740993), "9007199254740992", false, 9007199254740992.0, "9007199254740993"},
        ViewCase{"UintExactBeyondDouble", Uint(18446744073709551615ull), "18446744073709551614", false, 18446744073709551616.0, "18446744073709551615"},
        ViewCase{"UintAgainstNegative", Uint(1), "-1", false, 1.0, "1"},
        ViewCase{"FloatText", Dbl(2.0), "2.0", true, 2.0, "2.0"},
        ViewCase{"FloatNaN", Dbl(std::nan("")), "null", false, std::nan(""), ""},
        ViewCase{"Null", Json("null"), "null", true, std::nullopt, "null"},
        ViewCase{"StringTrimmed", Str(" 42 "), "\" 42 \"", true, 42.0, " 42 "},
        ViewCase{"StringUnicodeSpace", Str("\xe2\x80\x83" "1e3\t"), "1000", false, 1000.0, "\xe2\x80\x83" "1e3\t"},
        ViewCase{"StringInner", Str("4 2"), "42", false, std::nullopt, "4 2"},
        ViewCase{"StringInf", Str("-Infinity"), "\"-Infinity\"", true, -INFINITY, "-Infinity"},
        ViewCase{"KeyIsNotString", [] { return stock([](auto& b) { b.Key("abc"); }); }, "\"abc\"", false, std::nullopt, "\"abc\""},
        ViewCase{"MapText", Json(R"({"b":1,"a":"\u00e9\n"})"), R"({"a":"\u00e9\n","b":1})", true, std::nullopt, "{\"a\":\"\xc3\xa9\\n\",\"b\":1}"},
        ViewCase{"ArrayEqual", Json("[1,2.5,\"x\"]"), "[1,2.5,\"x\"]", true, std::nullopt, "[1,2.5,\"x\"]"},
        ViewCase{"ArrayFloatVsInt", Json("[1]"), "[1.0]", false, std::nullopt, "[1]"},
        ViewCase{"ArrayNotObject", Json("[]"), "{}", false, std::nullopt, "[]"},
        ViewCase{"BlobNeverEqual", [] { return stock([](auto& b) { b.Blob("ab", 2); }); }, "[]", false, std::nullopt, ""}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace quvo::shm
