// The hashes whose outputs are fixed (user-agent choice, masking keys, tokens), against
// reference values.
#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace {

using namespace quvo::hash;

TEST(Hash, Fnv1aMatchesReferenceValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Hash, SipHashMatchesReferenceVectors) {
  // The reference SipHash-2-4 vectors with key 00..0f validate the shared round structure.
  std::array<std::uint64_t, 2> key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  unsigned char msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(siphash(key, msg, 0, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(key, msg, 1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash(key, msg, 15, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash13(key, msg, 8), siphash(key, msg, 8, 2, 4));
}

}  // namespace
