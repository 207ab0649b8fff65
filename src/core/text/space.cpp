/*
 * Trims by decoding code points inward from each end and testing them against a fixed list of
 * white-space code points. On each side, the first non-space or undecodable code point stops the
 * trimming.
 */
#include "core/text/space.hpp"

#include "core/text/utf8.hpp"

namespace quvo::text {

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    const std::size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // The back scan stops at begin, so an all-space text yields an empty view.
  while (end > begin) {
    char32_t cp;
    const std::size_t n = decode_utf8_before(text, end, cp);
    if (n == 0 || !is_white_space(cp)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quvo::text
