// Small non-cryptographic hashes with fixed, documented outputs: FNV-1a (stable choices that
// must not change between runs) and keyed SipHash (masking keys, tokens).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quvo::hash {

// Standard 64-bit FNV-1a: start at the offset basis, then XOR each byte in before multiplying by
// the FNV prime. Empty input returns the basis.
inline std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// SipHash with `c_rounds` compression and `d_rounds` finalisation rounds.
inline std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, const unsigned char* data,
                             std::size_t len, int c_rounds, int d_rounds) noexcept {
  // Every rotation amount used is between 13 and 32, so neither shift is by 0 or 64.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Each 8-byte block is read as a little-endian word.
    for (int b = 7; b >= 0; --b) m = (m << 8) | data[i + b];
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= m;
  }
  // The last word holds the length's low byte in its top byte, and the 0 to 7 remaining bytes
  // little-endian below it. With `len` 11, bytes 8 to 10 fill the low three bytes and 11 goes in
  // the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) last |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) round();
  v0 ^= last;
  // XORing 0xff into v2 starts finalisation.
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

inline std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const unsigned char* data,
                               std::size_t len) noexcept {
  // One compression round per word and three finalisation rounds.
  return siphash(key, data, len, 1, 3);
}

}  // namespace quvo::hash
