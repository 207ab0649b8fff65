// Text helpers of the query engine: UTF-8 checks, full Unicode lower-casing, Unicode
// whitespace trimming and the decimal float and integer grammars used by comparisons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::shm {

bool is_ascii(std::string_view text) noexcept;
bool valid_utf8(std::string_view text) noexcept;

// Full Unicode lower-casing (multi-code-point mappings and the final-sigma rule included).
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);
void append_lower(std::string_view text, std::string& out);

// Removes leading and trailing White_Space code points.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// The whole text as a decimal float: optional sign, digits with optional fraction and
// exponent, or inf / infinity / nan in any letter case. No surrounding whitespace.
std::optional<double> parse_float(std::string_view text) noexcept;

// The whole text as an optional sign and one or more ASCII digits within signed 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept;

}  // namespace quvo::shm
