// The local-proxy token.
#include "core/client/token.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

#include "core/hash.hpp"

namespace quvo::client {

// Accepts only the unreserved URL characters and refuses an empty token.
bool is_url_safe_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string generate_proxy_token() {
  std::random_device rd;
  std::array<std::uint64_t, 2> key{};
  // Each 64-bit key word joins two random_device draws, one shifted into the high half.
  for (auto& k : key) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (std::uint64_t half = 0; half < 2; ++half) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    unsigned __int128 now = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    unsigned char buf[24];
    // The 24 hashed bytes are the half index and then the clock's nanoseconds, each least
    // significant byte first. The index keeps the two hashes apart even if both clock reads match.
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(half >> (8 * i));
    for (int i = 0; i < 16; ++i) buf[8 + i] = static_cast<unsigned char>(now >> (8 * i));
    std::uint64_t h = hash::siphash13(key, buf, sizeof buf);
    // Sixteen hex digits per half, high nibble first, make up the 32-character token.
    for (int shift = 60; shift >= 0; shift -= 4) token.push_back(kHex[(h >> shift) & 0xf]);
  }
  return token;
}

}  // namespace quvo::client
