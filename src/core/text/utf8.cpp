// UTF-8 validation: simdjson's SIMD validator answers "is it valid" wherever it pays; the
// byte-exact walk below finds the first fault, which only a failing text needs, and validates
// the short texts where the SIMD call costs more than it saves. Decoding takes the same steps.
#include "core/text/utf8.hpp"

#include <cstring>

#include <simdjson.h>

namespace quvo::text {
namespace {

// Width of the sequence a lead byte starts; 0 for bytes that cannot lead.
constexpr std::uint8_t lead_width(std::uint8_t b) noexcept {
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 0;
}

constexpr bool is_cont(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// simdjson's validator costs a fixed ~15 ns per call, then far less per byte than the walk.
// So: whole texts from kSimdWhole bytes on go to it; shorter ones skip their ASCII a word at a
// time, and hand what follows the first non-ASCII byte to it when kSimdRest bytes or more
// remain (bench/text_bench.cpp; the figures are in docs/decisions.md).
constexpr std::size_t kSimdWhole = 256;
constexpr std::size_t kSimdRest = 16;

// The length of the ASCII prefix of p[0..n), found a word at a time.
inline std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// One step of the strict decoder over `n` > 0 bytes at `p`: a well-formed sequence of
// `length` bytes, or none (`length` 0) with `bad` the bytes of its maximal invalid subpart,
// 0 when the text ends inside a sequence that more bytes could complete.
struct Step {
  std::uint8_t length;
  std::uint8_t bad;
};

inline Step step(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t b = p[0];
  const std::uint8_t width = lead_width(b);
  if (width == 1) return {1, 0};
  if (width == 0) return {0, 1};
  if (n < 2) return {0, 0};
  // The second byte's range depends on the lead byte (no overlongs, surrogates or values
  // above U+10FFFF); every later byte is a plain continuation byte.
  const std::uint8_t c = p[1];
  const bool second_ok = b == 0xE0   ? (c >= 0xA0 && c <= 0xBF)
                         : b == 0xED ? (c >= 0x80 && c <= 0x9F)
                         : b == 0xF0 ? (c >= 0x90 && c <= 0xBF)
                         : b == 0xF4 ? (c >= 0x80 && c <= 0x8F)
                                     : is_cont(c);
  if (!second_ok) return {0, 1};
  for (std::uint8_t k = 2; k < width; ++k) {
    if (n <= k) return {0, 0};
    if (!is_cont(p[k])) return {0, k};
  }
  return {width, 0};
}

}  // namespace

std::optional<Utf8Error> scan_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);  // most traffic is ASCII
    if (i >= n) break;
    const Step s = step(p + i, n - i);
    if (s.length == 0) return Utf8Error{i, s.bad};
    i += s.length;
  }
  return std::nullopt;
}

std::string Utf8Error::describe() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

bool valid_utf8(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  if (n >= kSimdWhole) return simdjson::validate_utf8(bytes.data(), n);
  // The ASCII prefix ends on a character boundary, so the rest is valid exactly when the
  // whole text is.
  const std::size_t i = ascii_prefix(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
  if (i == n) return true;
  if (n - i >= kSimdRest) return simdjson::validate_utf8(bytes.data() + i, n - i);
  return !scan_utf8(bytes.substr(i)).has_value();
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  // Only a failing text pays for the byte-exact walk that places its fault.
  if (valid_utf8(bytes)) return std::nullopt;
  return scan_utf8(bytes);
}

void append_lossy_utf8(std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.reserve(out.size() + bytes.size());
  while (auto bad = check_utf8(bytes)) {
    out.append(bytes.substr(0, bad->valid_up_to)).append(kReplacement);
    // An incomplete sequence can only sit at the very end: it is replaced as a whole.
    if (bad->error_len == 0) return;
    bytes.remove_prefix(bad->valid_up_to + bad->error_len);
  }
  out.append(bytes);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  append_lossy_utf8(bytes, out);
  return out;
}

std::size_t decode_utf8(std::string_view bytes, std::size_t at, char32_t& cp) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
  const Step s = step(p, bytes.size() - at);
  switch (s.length) {
    case 1: cp = p[0]; break;
    case 2: cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    case 4:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
      break;
    default: break;
  }
  return s.length;
}

std::size_t decode_utf8_before(std::string_view bytes, std::size_t end, char32_t& cp) noexcept {
  std::size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if (!is_cont(static_cast<std::uint8_t>(bytes[start]))) break;
  }
  if (start == end) return 0;
  const std::size_t len = decode_utf8(bytes.substr(0, end), start, cp);
  return start + len == end ? len : 0;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quvo::text
