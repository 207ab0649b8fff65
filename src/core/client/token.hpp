// The local-proxy token: its URL-safe alphabet and its generation from SipHash-1-3 over the
// wall clock with a random key.
#pragma once

#include <string>
#include <string_view>

namespace quvo::client {

// Non-empty, and only A-Z a-z 0-9 - _ . ~.
bool is_url_safe_token(std::string_view token) noexcept;

// 32 lowercase hex digits keyed by a random SipHash key and the wall clock.
std::string generate_proxy_token();

}  // namespace quvo::client
