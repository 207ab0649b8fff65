// The local-proxy token and the hashes behind it and the user-agent choice.
#include "core/client/token.hpp"

#include <chrono>
#include <random>

namespace quvo::client {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool is_url_safe_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, const unsigned char* data, std::size_t len,
                      int c_rounds, int d_rounds) noexcept {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le64(data + i);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) b |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
  s.v3 ^= b;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const unsigned char* data,
                        std::size_t len) noexcept {
  return siphash(key, data, len, 1, 3);
}

std::string generate_proxy_token() {
  std::random_device rd;
  std::array<std::uint64_t, 2> key{};
  for (auto& k : key) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (std::uint64_t half = 0; half < 2; ++half) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    unsigned __int128 now = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    unsigned char buf[24];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(half >> (8 * i));
    for (int i = 0; i < 16; ++i) buf[8 + i] = static_cast<unsigned char>(now >> (8 * i));
    std::uint64_t h = siphash13(key, buf, sizeof buf);
    for (int shift = 60; shift >= 0; shift -= 4) token.push_back(kHex[(h >> shift) & 0xf]);
  }
  return token;
}

}  // namespace quvo::client
