// The tables keyed by lower-cased command name (RPC waiters, handler commands, projections)
// hash transparently, so the per-message look-ups of dispatch build no string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quvo::client {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T>
using CommandMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using CommandSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace quvo::client
