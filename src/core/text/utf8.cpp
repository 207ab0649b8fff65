// UTF-8 validation: simdjson's SIMD validator answers "is it valid" for long texts; the
// byte-exact decoder below finds the first fault, which only a failing text needs.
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

// Below this length the SIMD validator's dispatch costs more than the word-at-a-time walk.
constexpr std::size_t kSimdFrom = 64;

// The first fault, found byte-exactly; a text that has one pays this walk once.
std::optional<Utf8Error> locate_fault(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most traffic is ASCII: skip it a word at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The second byte's range depends on the lead byte (no overlongs, surrogates or values
    // above U+10FFFF); every later byte is a plain continuation byte.
    auto bad = [&](std::uint8_t len) { return Utf8Error{start, len}; };
    auto incomplete = [&] { return Utf8Error{start, 0}; };
    switch (lead_width(b)) {
      case 2:
        if (start + 1 >= n) return incomplete();
        if (!is_cont(p[start + 1])) return bad(1);
        i += 2;
        break;
      case 3: {
        if (start + 1 >= n) return incomplete();
        const std::uint8_t c = p[start + 1];
        bool ok = (b == 0xE0)   ? (c >= 0xA0 && c <= 0xBF)
                  : (b == 0xED) ? (c >= 0x80 && c <= 0x9F)
                                : is_cont(c);
        if (!ok) return bad(1);
        if (start + 2 >= n) return incomplete();
        if (!is_cont(p[start + 2])) return bad(2);
        i += 3;
        break;
      }
      case 4: {
        if (start + 1 >= n) return incomplete();
        const std::uint8_t c = p[start + 1];
        bool ok = (b == 0xF0)   ? (c >= 0x90 && c <= 0xBF)
                  : (b == 0xF4) ? (c >= 0x80 && c <= 0x8F)
                                : is_cont(c);
        if (!ok) return bad(1);
        if (start + 2 >= n) return incomplete();
        if (!is_cont(p[start + 2])) return bad(2);
        if (start + 3 >= n) return incomplete();
        if (!is_cont(p[start + 3])) return bad(3);
        i += 4;
        break;
      }
      default:
        return bad(1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

bool valid_utf8(std::string_view bytes) noexcept {
  if (bytes.size() >= kSimdFrom) return simdjson::validate_utf8(bytes.data(), bytes.size());
  return !locate_fault(bytes).has_value();
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  if (bytes.size() >= kSimdFrom && simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
  return locate_fault(bytes);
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

}  // namespace quvo::text
