// The three views the query conditions compare record values through: equality with a JSON
// value, a numeric view and a text view. All read the FlexBuffer value in place and
// materialize only maps, vectors and blobs, and only where a view needs their JSON form.
#pragma once

#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/shm/flex.hpp"

namespace quvo::shm {

class Budget;

// Strict equality: no text-to-number coercion; numbers compare exactly where both sides are
// integers, otherwise as 64-bit floats; arrays and objects compare structurally.
// Containers are materialized within `budget` when one is given (a query's), else their own.
bool matches(const flex::Bytes& b, const flex::Ref& value, const json::Value& other, Budget* budget = nullptr);

std::optional<double> as_number(const flex::Bytes& b, const flex::Ref& value);

// Appends the value as text: strings unchanged, scalars in their JSON spelling, containers as
// compact JSON; nothing where there is none (NaN, infinities, unreadable values).
void append_text(const flex::Bytes& b, const flex::Ref& value, std::string& out, Budget* budget = nullptr);

// The text form of a query operand: strings are their content, everything else its JSON text.
std::string operand_text(const json::Value& operand);

}  // namespace quvo::shm
