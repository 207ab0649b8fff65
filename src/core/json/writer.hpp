// Compact JSON text: no whitespace, members in key order, minimal string escaping and
// shortest round-trip floats (positional between 1e-5 and 1e16, exponent form outside).
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace quvo::json {

void write(const Value& value, std::string& out);
std::string to_text(const Value& value);

// Pieces of the writer, used where text forms of single values are needed.
void write_string(std::string_view text, std::string& out);  // quoted and escaped
// Finite floats only; callers decide what NaN and infinities become.
void write_double(double d, std::string& out);

}  // namespace quvo::json
