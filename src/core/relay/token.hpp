// The local endpoint's token: its URL-safe alphabet, its generation from SipHash-1-3 over the
// wall clock with a random key, and how a local program presents it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvo::relay {

// Non-empty, and only A-Z a-z 0-9 - _ . ~.
bool is_url_safe_token(std::string_view token) noexcept;

// 32 lowercase hex digits keyed by a random SipHash key and the wall clock.
std::string generate_token();

// The token a local program presented: the value of its x-quvo-token header (`header`, when the
// request has one) if that is visible ASCII text, else the text after "token=" in the first
// query pair of `target` that starts so, as written (not percent-decoded).
std::optional<std::string_view> presented_token(std::optional<std::string_view> header,
                                                std::string_view target) noexcept;

// Whether `presented` is `expected`. Every byte is examined wherever the first difference
// lies, so the time taken tells a guesser nothing but the length.
bool token_matches(std::string_view presented, std::string_view expected) noexcept;

}  // namespace quvo::relay
