// The decimal grammars of message fields and query values: whole texts only, no surrounding
// white space (callers that allow it trim first).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quvo::text {

// An optional "+" or "-" and one or more ASCII digits whose value `Int` holds.
template <class Int>
std::optional<Int> parse_int(std::string_view text) noexcept {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
  using Unsigned = std::make_unsigned_t<Int>;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const Unsigned limit = static_cast<Unsigned>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
  Unsigned magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = static_cast<Unsigned>(magnitude * 10 + digit);
  }
  return static_cast<Int>(negative ? static_cast<Unsigned>(0 - magnitude) : magnitude);
}

// An optional sign, then digits with an optional fraction and exponent, or inf / infinity /
// nan in any letter case. Overflow reads as infinity and underflow as zero.
std::optional<double> parse_float(std::string_view text) noexcept;

}  // namespace quvo::text
