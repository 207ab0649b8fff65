// Full Unicode lower-casing, multi-code-point mappings and the final-sigma rule included, as
// the query engine's text operators compare.
#pragma once

#include <string>
#include <string_view>

namespace quvo::text {

// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);
void append_lower(std::string_view text, std::string& out);

}  // namespace quvo::text
