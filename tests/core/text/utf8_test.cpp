// UTF-8 validation: accepted text and the exact position and length of every kind of fault.
#include <gtest/gtest.h>

#include <random>

#include "core/text/utf8.hpp"

namespace {

using quvo::text::check_utf8;
using quvo::text::lossy_utf8;
using quvo::text::scan_utf8;
using quvo::text::valid_utf8;

struct Utf8Case {
  std::string bytes;
  const char* expected;  // nullptr: valid
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Verdict) {
  auto err = check_utf8(GetParam().bytes);
  EXPECT_EQ(valid_utf8(GetParam().bytes), !GetParam().expected);
  if (!GetParam().expected) {
    EXPECT_FALSE(err.has_value()) << err->describe();
  } else {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->describe(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    ::testing::Values(
        Utf8Case{"", nullptr}, Utf8Case{"plain ascii that is longer than a word", nullptr},
        Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", nullptr},
        Utf8Case{"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        Utf8Case{"0123456789abcdefghij\x80", "invalid utf-8 sequence of 1 bytes from index 20"},
        Utf8Case{"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong
        Utf8Case{"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
        Utf8Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
        Utf8Case{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // > U+10FFFF
        Utf8Case{"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        Utf8Case{"x\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},
        Utf8Case{"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
        Utf8Case{"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        Utf8Case{"\xF0\x9F(", "invalid utf-8 sequence of 2 bytes from index 0"},
        Utf8Case{"\xC3", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        Utf8Case{"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        Utf8Case{"\xE0", "incomplete utf-8 byte sequence from index 0"}));

// The word-at-a-time ASCII skip must find the same first fault as a byte-by-byte walk.
TEST(Utf8Scan, FaultPositionDoesNotDependOnAlignment) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 40, 'a');
    std::size_t at = s.empty() ? 0 : rng() % s.size();
    s.insert(at, 1, '\x80');
    auto err = check_utf8(s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->valid_up_to, at);
    EXPECT_EQ(err->error_len, 1);
  }
}

// Whichever path valid_utf8 takes (the walk, SIMD after an ASCII prefix, SIMD on the whole
// text), it must agree with the byte-exact walk on every input.
TEST(Utf8Scan, EveryPathAgreesWithTheWalk) {
  std::mt19937 rng(11);
  const std::string alphabet[] = {"a", "abcdefghijklmnopqrstuvwxyz", "\xC3\xA9", "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80", "\x80", "\xED\xA0\x80", "\xC3"};
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const int parts = static_cast<int>(rng() % 80);
    for (int k = 0; k < parts; ++k) s += alphabet[rng() % (round % 2 ? 5 : 8)];
    auto walked = scan_utf8(s);
    EXPECT_EQ(valid_utf8(s), !walked.has_value()) << s.size();
    auto checked = check_utf8(s);
    ASSERT_EQ(checked.has_value(), walked.has_value());
    if (checked) EXPECT_EQ(checked->describe(), walked->describe());
  }
}

struct LossyCase {
  std::string bytes;
  std::string expected;
};

class Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Lossy, ReplacesEachMaximalInvalidSubpartOnce) { EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Sequences, Lossy,
    ::testing::Values(LossyCase{"", ""}, LossyCase{"plain", "plain"},
                      LossyCase{"\xFF\x41", "\xEF\xBF\xBD" "A"},
                      LossyCase{"a\xE2\x82(b", "a\xEF\xBF\xBD(b"},           // one truncated sequence, one mark
                      LossyCase{"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // each byte of an overlong form
                      LossyCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
                      LossyCase{"ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},           // cut at the end
                      LossyCase{"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"}));

}  // namespace
