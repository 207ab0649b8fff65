// The compact writer: string escaping, the float format and canonical containers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include "core/json/writer.hpp"

namespace json = quvo::json;
using json::Value;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

class WriteDouble : public ::testing::TestWithParam<FloatCase> {};

// write_double appends to the string it is given, so starting from an empty string makes the
// comparison exact.
TEST_P(WriteDouble, ShortestFormInItsRange) {
  std::string out;
  json::write_double(GetParam().value, out);
  EXPECT_EQ(out, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteDouble,
    ::testing::Values(FloatCase{1.0, "1.0"}, FloatCase{0.5, "0.5"}, FloatCase{-2.5, "-2.5"},
                      FloatCase{0.1, "0.1"}, FloatCase{1e-5, "0.00001"},
                      FloatCase{1.234e-5, "0.00001234"}, FloatCase{9.99e-6, "9.99e-6"},
                      FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e16"},
                      FloatCase{1.5e-6, "1.5e-6"}, FloatCase{1e-7, "1e-7"},
                      FloatCase{-1e-7, "-1e-7"}, FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                      FloatCase{123.456, "123.456"}, FloatCase{1e100, "1e100"},
                      FloatCase{1.5e300, "1.5e300"}, FloatCase{5e-324, "5e-324"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e308"},
                      FloatCase{9007199254740993.0, "9007199254740992.0"},
                      FloatCase{1234567.0, "1234567.0"}, FloatCase{100.0, "100.0"},
                      FloatCase{9999999999999998.0, "9999999999999998.0"}));

// NaN and both infinities have no JSON number form, so each is written as null.
TEST(WriteDouble, NonFiniteBecomesNull) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(json::to_text(Value(d)), "null");
  }
}

// Random bit patterns: every finite double must read back exactly and follow the layout rule.
TEST(WriteDouble, RoundTripsAndKeepsTheLayoutRule) {
  // A fixed seed keeps any failing bit pattern reproducible across runs.
  std::mt19937_64 rng(12345);
  const std::regex positional(R"(-?[0-9]+\.[0-9]+)");
  // The exponent form has one nonzero leading digit, an optional fraction that ends in a nonzero
  // digit, and an exponent with no leading zeros or plus sign.
  const std::regex exponent(R"(-?[1-9](\.[0-9]*[1-9])?e-?[1-9][0-9]*)");
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Reinterpreting raw bits reaches subnormals and every exponent, and the non-finite patterns
    // are skipped just below.
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    // frexp writes the exponent here, but only the mantissa in [0.5, 1) is kept and then rescaled
    // by 2^-60 to 2^59.
    int e2 = 0;
    // Half of the cases near 1, where the positional layout and its edges live.
    if (i % 2 == 0) d = std::ldexp(std::frexp(d, &e2), static_cast<int>(rng() % 120) - 60);
    std::string text;
    json::write_double(d, text);
    // The text must parse back to a double that compares equal to the one written.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double a = std::fabs(d);
    // These bounds must agree with the table: 1e-5 is inclusive and 1e16 is exclusive.
    const bool in_range = a >= 1e-5 && a < 1e16;
    // Zero of either sign counts as positional, matching "0.0" and "-0.0".
    if (d == 0 || in_range)
      ASSERT_TRUE(std::regex_match(text, positional)) << text;
    else
      ASSERT_TRUE(std::regex_match(text, exponent)) << text;
  }
}

struct StringCase {
  std::string in;
  std::string out;
};

class WriteString : public ::testing::TestWithParam<StringCase> {};

TEST_P(WriteString, EscapesOnlyWhatJsonRequires) {
  std::string out;
  json::write_string(GetParam().in, out);
  EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteString,
    ::testing::Values(StringCase{"", R"("")"}, StringCase{"plain", R"("plain")"},
                      StringCase{"a\"b", R"("a\"b")"}, StringCase{"a\\b", R"("a\\b")"},
                      StringCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      StringCase{std::string("\0", 1), R"("\u0000")"},
                      StringCase{"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
                      StringCase{"/ \x7f", "\"/ \x7f\""},
                      StringCase{"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
                      StringCase{"x\ny\"", R"("x\ny\"")"}));

// The writer steps over clean text in words; every byte position must still be seen.
TEST(WriteString, EscapesAtEveryPositionOfLongText) {
  auto reference = [](const std::string& in) {
    std::string out = "\"";
    for (unsigned char c : in) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // The explicit length keeps the NUL. The bytes 0x7f, 0x80, 0xff and 0x20 sit just outside the
  // escaped set and must come out unchanged.
  const std::string specials = std::string("\"\\\x01\x1f\0", 5) + "\x7f\x80\xff\x20";
  for (std::size_t len = 0; len < 24; ++len) {
    // Each special byte is tried at every index of every length below 24.
    for (std::size_t at = 0; at < len; ++at) {
      for (char special : specials) {
        std::string in(len, 'a');
        in[at] = special;
        // A second control byte goes at the mirrored index so that one text needs two escapes.
        // When len is odd and at is the middle, it overwrites the special, e.g. len 5, at 2 leaves
        // 0x19 at index 2.
        if (special == '\x01') in[len - 1 - at] = '\x19';
        std::string out;
        json::write_string(in, out);
        std::string expected = reference(in);
        // The reference writes every control character as \u00XX; the named ones are shorter.
        for (auto [code, name] : {std::pair{"\\u0008", "\\b"}, {"\\u0009", "\\t"},
                                  {"\\u000a", "\\n"}, {"\\u000c", "\\f"}, {"\\u000d", "\\r"}})
          for (auto pos = expected.find(code); pos != std::string::npos; pos = expected.find(code))
            expected.replace(pos, 6, name);
        // The message carries the length, the index and the byte value, so a failure names its
        // exact case.
        ASSERT_EQ(out, expected) << len << " " << at << " " << int(special);
      }
    }
  }
}

TEST(Write, ScalarsAndIntegerExtremes) {
  EXPECT_EQ(json::to_text(Value()), "null");
  EXPECT_EQ(json::to_text(Value(true)), "true");
  EXPECT_EQ(json::to_text(Value(false)), "false");
  EXPECT_EQ(json::to_text(Value(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(json::to_text(Value(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(json::to_text(Value(0)), "0");
  EXPECT_EQ(json::to_text(Value(-7)), "-7");
  EXPECT_EQ(json::to_text(Value(2.0)), "2.0");
}

TEST(Write, ContainersAreCompactWithMembersInByteOrder) {
  json::Object o = json::Object::from_members({
      {"b", Value(1)},
      {"a", Value(json::Array{Value(true), Value(), Value(1.5)})},
      {"\xc3\xa9", Value("x")},
      {"B", Value(json::Object{})},
      {"", Value(json::Array{})},
  });
  // Bytewise order gives "" < "B" (0x42) < "a" < "b" < "\xc3\xa9", since the lead byte 0xc3 is
  // above every ASCII byte.
  EXPECT_EQ(json::to_text(Value(std::move(o))),
            R"({"":[],"B":{},"a":[true,null,1.5],"b":1,"é":"x"})");
  json::Array nested{Value(json::Array{Value(json::Array{}), Value(1)}),
                     Value(json::Object::from_members({{"k", Value(json::Array{Value(2)})}}))};
  EXPECT_EQ(json::to_text(Value(std::move(nested))), R"([[[],1],{"k":[2]}])");
}

TEST(Write, AppendsToExistingText) {
  std::string out = "%xt%";
  // write appends after the text already there instead of replacing it.
  json::write(Value(json::Array{Value(1)}), out);
  EXPECT_EQ(out, "%xt%[1]");
}

// The writer walks with its own stack; a value nested far beyond any parser limit is fine.
TEST(Write, DeepValueDoesNotRecurse) {
  constexpr int kDepth = 200000;
  Value v = json::Array{};
  for (int i = 1; i < kDepth; ++i) {
    json::Array outer;
    outer.push_back(std::move(v));  // a braced list would copy the whole inner value
    v = Value(std::move(outer));
  }
  // With 200000 levels, the writer must finish without one native stack frame per level.
  std::string text = json::to_text(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + std::string(kDepth, ']'));
  // Take it apart level by level: the value's own destructor recurses.
  while (!v.as_array().empty()) {
    // The inner value is moved out before it is assigned, so the outer array is destroyed after
    // its only element has been taken. Each step therefore frees one shallow level.
    Value inner = std::move(v.as_array().front());
    v = std::move(inner);
  }
}

}  // namespace
