// Unicode lower-casing from the tables unicode_tables.py generates.
#include "core/text/lower.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace quvo::text {
namespace {

// A run from first to last in which every stride-th code point lower-cases by adding delta. With
// first 0x100, last 0x104, stride 2 and delta 1, 0x102 maps to 0x103 and 0x101 is unchanged.
struct LowerRun {
  char32_t first, last;
  std::uint8_t stride;
  std::int32_t delta;
};
struct CodeRange {
  char32_t lo, hi;
};

#include "core/text/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) noexcept {
  // upper_bound finds the first range that starts above cp, so only the range before it can hold
  // cp.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

char32_t lower_single(char32_t cp) noexcept {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  // A code point past the run's end or off its stride has no mapping here.
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  // The sum is done in 64 bits so that a negative delta subtracts.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// Capital sigma lower-cases to the final form at the end of a word: a cased letter before it
// and none after it, skipping case-ignorable marks on both sides.
bool final_sigma(std::string_view s, std::size_t pos, std::size_t len) noexcept {
  bool cased_before = false;
  for (std::size_t end = pos; end > 0;) {
    char32_t cp;
    const std::size_t n = decode_utf8_before(s, end, cp);
    // An invalid byte stops the scan and counts as no cased letter before the sigma.
    if (n == 0) break;
    end -= n;
    if (in_ranges(kCaseIgnorableRanges, cp)) continue;
    cased_before = in_ranges(kCasedRanges, cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = pos + len; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) break;
    i += n;
    if (in_ranges(kCaseIgnorableRanges, cp)) continue;
    return !in_ranges(kCasedRanges, cp);
  }
  // The text ended, or invalid bytes came, with no cased letter after the sigma, so it is final.
  return true;
}

}  // namespace

void append_lower(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += ascii_lower(text[i]);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_utf8(text, i, cp);
    // An invalid byte is copied alone, and decoding resumes at the next byte.
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    if (cp == 0x0130) {  // capital I with dot: i followed by a combining dot above
      out += 'i';
      append_utf8(0x0307, out);
    } else if (cp == 0x03A3) {
      // In ΟΔΟΣ, the sigma follows a cased letter and nothing follows it, so it becomes U+03C2;
      // inside a word it becomes U+03C3.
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

}  // namespace quvo::text
