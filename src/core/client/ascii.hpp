// Command names are compared after lower-casing A-Z only; every other byte is kept.
#pragma once

#include <string>
#include <string_view>

namespace quvo::client {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

}  // namespace quvo::client
