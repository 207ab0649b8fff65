// Unicode white space (the White_Space property) and trimming by it: field paths, numeric
// texts of the database and proxy settings are all trimmed by this one rule.
#pragma once

#include <string_view>

namespace quvo::text {

bool is_white_space(char32_t cp) noexcept;

// Without its leading and trailing white space. Bytes that are not valid UTF-8 are never
// taken for white space.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace quvo::text
