// Reading JSON text into Values. The parsing library stays behind this interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/arena.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace quvo::json {

// Deepest nesting of arrays and objects a reader accepts; deeper input is an error.
inline constexpr std::size_t kMaxDepth = 128;

// Errors are InvalidJson with a short description ("syntax error", "nesting too deep",
// "trailing content", ...) meant to follow a caller's own prefix. Non-negative integers read
// as Uint, negative ones as Int; a number that neither a 64-bit integer nor a finite double
// holds is an "invalid number". Input is UTF-8 and must be valid; a reading thread keeps its
// parser buffers for reuse. With a `batch`, the value's containers go into the batch's arena
// instead of one of the document's own.

// Exactly one value, with only whitespace around it.
Result<Value> parse(std::string_view text, BatchArena* batch = nullptr);

// One value from the start of `text` (leading whitespace allowed); whatever follows the first
// complete value is ignored. For payloads such as "[1,2]%" whose field terminator follows.
Result<Value> parse_prefix(std::string_view text, BatchArena* batch = nullptr);

}  // namespace quvo::json
