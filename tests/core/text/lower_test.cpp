// Unicode lower-casing: single mappings, the one two-code-point mapping and the final sigma.
#include <gtest/gtest.h>

#include <string>

#include "core/text/lower.hpp"

namespace {

using quvo::text::to_lower;

struct LowerCase {
  std::string text;
  std::string lowered;
};

class Lower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(Lower, MapsEveryCodePoint) { EXPECT_EQ(to_lower(GetParam().text), GetParam().lowered); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Lower,
    ::testing::Values(LowerCase{"Tower 12", "tower 12"}, LowerCase{"\xC3\x89" "COLE", "\xC3\xA9" "cole"},
                      LowerCase{"\xE2\x84\xAA", "k"},                                  // Kelvin sign
                      LowerCase{"\xC4\xB0", "i\xCC\x87"},                              // I with dot above
                      LowerCase{"\xCE\xA3\xCE\xA3 \xCE\xA3", "\xCF\x83\xCF\x82 \xCF\x83"},  // final sigma
                      LowerCase{"A\xFF" "B", "a\xFF" "b"}));                             // broken bytes kept

}  // namespace
