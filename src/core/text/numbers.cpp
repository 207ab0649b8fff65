/*
 * Parses a whole text as a double. The sign and the named values are handled first, and the
 * hand-written grammar check alone decides which other texts are accepted. std::from_chars only
 * converts texts that have already passed that check.
 */
#include "core/text/numbers.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/text/ascii.hpp"

namespace quvo::text {

std::optional<double> parse_float(std::string_view text) noexcept {
  bool negative = false;
  // The sign is stripped here because from_chars rejects a leading '+'. It is applied at the end,
  // so "-inf" and "-nan" parse too.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double v;
  if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (iequals_ascii(text, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, at most one '.', at least one digit, then an optional exponent with digits.
    std::size_t i = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // "." and "e5" have no digits and are rejected; ".5" and "5." pass.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
      // "1e" and "1e+" are rejected.
      if (exp_digits == 0) return std::nullopt;
    }
    // Any trailing byte, such as the 'x' of "1.5x" or a space, rejects the text.
    if (i != text.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports the range error without a value; strtod gives infinity or zero.
      std::string copy(text);
      // strtod needs a nul-terminated text, hence the copy. For example, "1e400" gives infinity
      // and "1e-400" gives zero.
      v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

}  // namespace quvo::text
