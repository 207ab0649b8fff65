// UTF-8 for every layer that receives text: a fast validity check, the position and length of
// the first bad sequence in the form error texts report, the lossy (U+FFFD) conversion, and
// decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::text {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Bytes of the bad sequence; 0 when the input ends inside a sequence that could still be
  // completed by more bytes.
  std::uint8_t error_len = 0;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string describe() const;
};

// Strict: surrogates, overlong forms and values above U+10FFFF are invalid.
bool valid_utf8(std::string_view bytes) noexcept;

// No value when `bytes` is valid UTF-8; otherwise its first fault.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

// The byte-exact walk check_utf8 falls back on, whatever the length: the reference the SIMD
// check is measured and tested against.
std::optional<Utf8Error> scan_utf8(std::string_view bytes) noexcept;

// Appends `bytes` to `out` with each maximal invalid subsequence replaced by one U+FFFD (the
// substitution browsers and the WHATWG decoder make).
void append_lossy_utf8(std::string_view bytes, std::string& out);
std::string lossy_utf8(std::string_view bytes);

// The code point whose sequence starts at `bytes[at]` goes to `cp`; returns the sequence's
// length, or 0 when no well-formed sequence starts there (by the same strict rules).
std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& cp) noexcept;  // at < size
// The same for the sequence that ends just before `bytes[end]`.
std::size_t decode_utf8_before(std::string_view bytes, std::size_t end, char32_t& cp) noexcept;

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(char32_t cp, std::string& out);

}  // namespace quvo::text
