// The local-proxy token: its URL-safe alphabet, its generation from SipHash-1-3 over the wall
// clock with a random key, and the FNV-1a hash that picks a user agent by username.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quvo::client {

// Non-empty, and only A-Z a-z 0-9 - _ . ~.
bool is_url_safe_token(std::string_view token) noexcept;

// 32 lowercase hex digits keyed by a random SipHash key and the wall clock.
std::string generate_proxy_token();

// SipHash with c compression and d finalization rounds (the token uses 1-3).
std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, const unsigned char* data, std::size_t len,
                      int c_rounds, int d_rounds) noexcept;
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const unsigned char* data,
                        std::size_t len) noexcept;

// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

}  // namespace quvo::client
