// The decimal grammars: whole texts only, exact range limits, the float spellings.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>

#include "core/text/numbers.hpp"

namespace {

using quvo::text::parse_float;
using quvo::text::parse_int;

// An empty `value` means the text must be rejected.
struct IntCase {
  const char* text;
  std::optional<std::int32_t> value;
};

class Int32Texts : public ::testing::TestWithParam<IntCase> {};

// Only the whole text counts: the table accepts leading zeros and one sign, and rejects spaces, a
// second sign, a point and a hex prefix.
TEST_P(Int32Texts, ParseExactly) { EXPECT_EQ(parse_int<std::int32_t>(GetParam().text), GetParam().value); }

// 2147483647 and −2147483648 are the exact int32 limits, and one step past either end is rejected
// instead of clamped or wrapped.
INSTANTIATE_TEST_SUITE_P(
    Texts, Int32Texts,
    ::testing::Values(IntCase{"0", 0}, IntCase{"007", 7}, IntCase{"+12", 12}, IntCase{"-12", -12},
                      IntCase{"2147483647", 2147483647}, IntCase{"-2147483648", INT32_MIN},
                      IntCase{"2147483648", std::nullopt}, IntCase{"-2147483649", std::nullopt},
                      IntCase{"99999999999999999999999", std::nullopt}, IntCase{"", std::nullopt},
                      IntCase{"+", std::nullopt}, IntCase{"-", std::nullopt}, IntCase{"--1", std::nullopt},
                      IntCase{"+-1", std::nullopt}, IntCase{" 1", std::nullopt}, IntCase{"1 ", std::nullopt},
                      IntCase{"1.0", std::nullopt}, IntCase{"0x1", std::nullopt}));

// The same exact limits at 64 bits, where the negative limit has no positive counterpart.
TEST(Int64Texts, LimitsAreExact) {
  EXPECT_EQ(parse_int<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_int<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_int<std::int64_t>("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parse_int<std::int64_t>("18446744073709551616"), std::nullopt);  // past 64 bits, not wrapped
}

struct FloatCase {
  const char* text;
  std::optional<double> value;  // NaN compares by kind
};

class FloatTexts : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTexts, Parse) {
  auto got = parse_float(GetParam().text);
  const auto& want = GetParam().value;
  // ASSERT stops the test here, so the dereferences below never touch an empty optional.
  ASSERT_EQ(got.has_value(), want.has_value()) << GetParam().text;
  if (!want) return;
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << GetParam().text;
  } else {
    EXPECT_EQ(*got, *want) << GetParam().text;
    // −0.0 == 0.0 is true, so the sign is checked separately; "-0" and "-1e-400", which
    // underflows, must both keep their minus sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << GetParam().text;
  }
}

// Overflow such as "1e400" yields infinity rather than a rejection, while a bare point, an
// exponent with no digits and a truncated "infinit" are rejected.
INSTANTIATE_TEST_SUITE_P(
    Texts, FloatTexts,
    ::testing::Values(FloatCase{"1", 1.0}, FloatCase{"-1.5", -1.5}, FloatCase{"+.5", 0.5}, FloatCase{"5.", 5.0},
                      FloatCase{"1e3", 1000.0}, FloatCase{"2E-2", 0.02}, FloatCase{"-0", -0.0},
                      FloatCase{"inf", HUGE_VAL}, FloatCase{"-Infinity", -HUGE_VAL}, FloatCase{"NaN", NAN},
                      FloatCase{"1e400", HUGE_VAL}, FloatCase{"-1e-400", -0.0}, FloatCase{"", std::nullopt},
                      FloatCase{".", std::nullopt}, FloatCase{"1e", std::nullopt}, FloatCase{"1e+", std::nullopt},
                      FloatCase{" 1", std::nullopt}, FloatCase{"1 ", std::nullopt}, FloatCase{"0x10", std::nullopt},
                      FloatCase{"infinit", std::nullopt}, FloatCase{"1.2.3", std::nullopt}));

}  // namespace
