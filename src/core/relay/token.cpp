// The local endpoint's token.
#include "core/relay/token.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

#include "core/hash.hpp"

namespace quvo::relay {

bool is_url_safe_token(std::string_view token) noexcept {
  // Checked first because the loop alone would accept an empty string.
  if (token.empty()) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string generate_token() {
  std::random_device rd;
  std::array<std::uint64_t, 2> key{};
  // Each 64-bit key half XORs one random_device draw shifted up by 32 bits with a second draw.
  for (auto& k : key) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  // Two rounds, each hashing 24 bytes: the round number, little-endian, in bytes 0-7 and the clock
  // in nanoseconds in bytes 8-23. Each round adds 16 hex digits, making 32 in all.
  for (std::uint64_t half = 0; half < 2; ++half) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock before the epoch is clamped to 0.
    unsigned __int128 now = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    unsigned char buf[24];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(half >> (8 * i));
    for (int i = 0; i < 16; ++i) buf[8 + i] = static_cast<unsigned char>(now >> (8 * i));
    std::uint64_t h = hash::siphash13(key, buf, sizeof buf);
    // Writes the hash most significant nibble first, so h = 0x1f00000000000000 begins "1f".
    for (int shift = 60; shift >= 0; shift -= 4) token.push_back(kHex[(h >> shift) & 0xf]);
  }
  return token;
}

namespace {

bool visible_ascii(std::string_view value) noexcept {
  for (unsigned char c : value)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  return true;
}

}  // namespace

std::optional<std::string_view> presented_token(std::optional<std::string_view> header,
                                                std::string_view target) noexcept {
  // A header containing control or non-ASCII bytes (tab excepted) is passed over, and the query is
  // searched instead.
  if (header && visible_ascii(*header)) return header;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  // Anything from '#' on is a fragment, not query.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first pair wins: "/?a=1&token=abc&token=x" gives "abc", and a bare "token=" gives an
    // empty view.
    if (pair.starts_with("token=")) return pair.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool token_matches(std::string_view presented, std::string_view expected) noexcept {
  // Differing lengths return at once, so only the length shows in the timing.
  if (presented.size() != expected.size()) return false;
  unsigned char differs = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    differs |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return differs == 0;
}

}  // namespace quvo::relay
