// Trimming by Unicode white space: what counts, and that broken UTF-8 never does.
#include <gtest/gtest.h>

#include <string>

#include "core/text/space.hpp"

namespace {

using quvo::text::trim_white_space;

struct TrimCase {
  std::string text;
  std::string trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, KeepsTheMiddle) { EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Trim,
    ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\n\r\f\v", ""}, TrimCase{"  a b  ", "a b"},
                      TrimCase{"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},            // U+0085, U+00A0 .. U+3000
                      TrimCase{"\xE2\x80\x83-12\xE2\x80\xA9", "-12"},            // U+2003 .. U+2029
                      TrimCase{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // U+200B is not white space
                      TrimCase{"\x1Cx\x1F", "\x1Cx\x1F"},                        // nor are the separators
                      TrimCase{" \xA0 ", "\xA0"},                                // a lone byte is no space
                      TrimCase{" \xC0\xA0 ", "\xC0\xA0"},                        // nor an overlong form
                      TrimCase{"\xC2 x", "\xC2 x"},                              // nor a broken sequence
                      TrimCase{"x \xE2\x80", "x \xE2\x80"}));

}  // namespace
