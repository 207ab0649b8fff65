// Text helpers of the query engine.
#include "core/shm/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace quvo::shm {

namespace {

// A run of code points from first to last, of which only those a multiple of stride past first
// lower-case, each by adding delta (signed, since the lower-case letter may lie below the
// capital). lower_single binary-searches kLowerRuns by first, so that table must be sorted by
// first and its runs must not overlap.
struct LowerRun {
  char32_t first, last;
  std::uint8_t stride;
  std::int32_t delta;
};
// An inclusive range lo..hi; in_ranges requires each table of these to be sorted by lo and
// disjoint.
struct CodeRange {
  char32_t lo, hi;
};

#include "core/shm/unicode_tables.inc"

// upper_bound finds the first range starting above cp, so the range just before it is the only one
// that can hold cp. If there is none (cp lies below every range), or cp lies past that range's hi,
// cp is outside the table.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) noexcept {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

// Maps one code point to its single lower-case code point, or returns it unchanged. ASCII takes a
// fast path that adds 32 to A-Z without touching the table.
char32_t lower_single(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  // With a run of stride 2 starting at F, F and F+2 are mapped but F+1 is returned as it is, as is
  // anything beyond last.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  // Requires i < s.size(). The lead byte fixes the length (110xxxxx two, 1110xxxx three, 11110xxx
  // four) and its payload bits; a stray continuation byte or an 0xF8+ byte fails.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { cp = b0; return 1; }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text fails rather than reading past it.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong, surrogate and out-of-range forms are refused: C0 80 assembles to 0, which is below
  // the two-byte minimum 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Decodes the code point that ends just before `end`; returns its length or 0.
std::size_t decode_back(std::string_view s, std::size_t end, char32_t& cp) noexcept {
  std::size_t start = end;
  // Steps back over at most four bytes, stopping at the first byte that is not a continuation byte
  // (10xxxxxx); that byte is taken as the lead byte.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::size_t len = decode(s, start, cp);
  // The decoded sequence must end exactly at `end`, so a run of continuation bytes with no fitting
  // lead byte yields 0.
  return (len != 0 && start + len == end) ? len : 0;
}

// Requires cp <= 0x10FFFF. For example, 0x0307 takes the two-byte form: 0xC0|(0x307>>6) = 0xCC,
// then 0x80|0x07 = 0x87.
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

// Capital sigma lower-cases to the final form at the end of a word: a cased letter before it
// and none after it, skipping case-ignorable marks on both sides.
bool final_sigma(std::string_view s, std::size_t pos, std::size_t len) noexcept {
  bool cased_before = false;
  // Walks backwards from the sigma over case-ignorable marks to the first other code point. An
  // invalid sequence ends the walk and counts as no cased letter.
  for (std::size_t end = pos; end > 0;) {
    char32_t cp;
    const std::size_t n = decode_back(s, end, cp);
    if (n == 0) break;
    end -= n;
    if (in_ranges(kCaseIgnorableRanges, cp)) continue;
    cased_before = in_ranges(kCasedRanges, cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = pos + len; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) break;
    i += n;
    if (in_ranges(kCaseIgnorableRanges, cp)) continue;
    // The first code point after the sigma that is not case-ignorable decides: a cased one means
    // the word goes on, so the sigma is not final.
    return !in_ranges(kCasedRanges, cp);
  }
  // The text ended, or an invalid sequence was hit, with no cased letter after the sigma, so it
  // ends the word.
  return true;
}

bool is_white_space(char32_t cp) noexcept {
  // The Unicode White_Space code points, listed explicitly instead of taken from a table.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Folds only ASCII letters, so multi-byte text never equals the ASCII keywords it is compared
// with.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  std::size_t i = 0;
  // Eight bytes at a time: memcpy loads an unaligned word, and the mask keeps the top bit of each
  // byte, which is set only for non-ASCII bytes. The tail of fewer than eight bytes is checked one
  // by one.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

bool valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII bytes are skipped without calling decode, which does all the checking for multi-byte
    // sequences.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_lower(std::string_view text, std::string& out) {
  // The reservation is only a floor: U+0130 grows from two bytes to three.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    // An invalid byte is copied and only one byte is skipped, so decoding resynchronises on the
    // next byte.
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    if (cp == 0x0130) {  // capital I with dot: i followed by a combining dot above
      out += 'i';
      append_utf8(0x0307, out);
    } else if (cp == 0x03A3) {
      // final_sigma looks at the whole text around position i, not just the current code point.
      append_utf8(final_sigma(text, i, n) ? 0x03C2 : 0x03C3, out);
    } else {
      append_utf8(lower_single(cp), out);
    }
    i += n;
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(text, out);
  return out;
}

// The result is a view into `text`, so it is valid only as long as that text is. An invalid
// sequence stops the trimming on its side.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    const std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    char32_t cp;
    const std::size_t n = decode_back(text, end, cp);
    if (n == 0 || !is_white_space(cp)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// The sign is stripped here, so a second sign fails: in "+-5" the rest "-5" has no digits at its
// start.
std::optional<double> parse_float(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double v;
  // Only these exact spellings are accepted in any case: "Inf" and "INFINITY" parse, "infin" does
  // not.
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
    // The digit count spans both the integer part and the fraction, so ".5" and "5." parse but "."
    // does not.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // std::from_chars reports both overflow and underflow as out of range. strtod needs a
    // NUL-terminated copy and yields HUGE_VAL or a tiny or zero value, so "1e999" becomes
    // infinity.
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity and underflow as zero, as the usual float grammar does.
      std::string copy(text);
      v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// Accumulates the magnitude unsigned so that the most negative value can be represented before the
// sign is applied.
std::optional<std::int64_t> parse_int64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Rejects the next digit before magnitude*10+d could wrap past the unsigned 64-bit maximum.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // A magnitude of 2^63 is allowed only when negative: 0 - 2^63 wraps to 2^63, which the cast
    // turns into INT64_MIN, so "-9223372036854775808" parses.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace quvo::shm
