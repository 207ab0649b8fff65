// Test support for codecs that judge bytes as they arrive: an input cut anywhere changes
// nothing but when the verdict comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quvo::testing {

// `verdict(bytes)` describes what the codec makes of `bytes`, `pending` when it waits for more.
// The whole input gives `expected`; every prefix gives `pending` or already `expected` (a
// failure may show as soon as its byte is there), and once decided it stays decided.
template <class Verdict>
void check_every_prefix(Verdict verdict, std::string_view input, const std::string& expected,
                        std::string_view pending = "need more") {
  EXPECT_EQ(verdict(input), expected);
  bool decided = false;
  for (std::size_t k = 0; k < input.size(); ++k) {
    const std::string got = verdict(input.substr(0, k));
    if (got == pending) {
      EXPECT_FALSE(decided) << "prefix " << k;
      continue;
    }
    decided = true;
    EXPECT_EQ(got, expected) << "prefix " << k;
  }
}

}  // namespace quvo::testing
