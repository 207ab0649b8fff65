// UTF-8 validation: accepted text and the exact position and length of every kind of fault.
#include <gtest/gtest.h>

#include <random>

#include "core/transport/utf8.hpp"

namespace {

using quvo::transport::check_utf8;

// Each case pairs raw bytes with the exact text that describe() on check_utf8's error must give.
struct Utf8Case {
  std::string bytes;
  const char* expected;  // nullptr: valid
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, Verdict) {
  auto err = check_utf8(GetParam().bytes);
  if (!GetParam().expected) {
    // gtest builds the streamed message only when the expectation fails, which is only when err
    // holds a fault, so err is never dereferenced empty here.
    EXPECT_FALSE(err.has_value()) << err->describe();
  } else {
    // ASSERT ends the test when the error is missing, so the dereference on the next line never
    // meets an empty optional.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->describe(), GetParam().expected);
  }
}

// A sequence cut short by a wrong byte reports the length of its valid prefix: E2 82 then '('
// gives 2, F0 9F 98 then '(' gives 3. Overlong, surrogate and out-of-range leads report a length
// of 1. Bytes that end in the middle of a sequence give the incomplete message instead.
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
  // A fixed seed makes all 2000 rounds the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 40, 'a');
    // An empty string has no valid modulus, so the fault then goes at index 0.
    std::size_t at = s.empty() ? 0 : rng() % s.size();
    s.insert(at, 1, '\x80');
    auto err = check_utf8(s);
    ASSERT_TRUE(err.has_value());
    // Only 'a' bytes come before the inserted 0x80, so the first fault lies exactly at the
    // insertion index, wherever that falls in the string.
    EXPECT_EQ(err->valid_up_to, at);
    EXPECT_EQ(err->error_len, 1);
  }
}

}  // namespace
