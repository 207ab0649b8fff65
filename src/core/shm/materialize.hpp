// FlexBuffer values as JSON values: one record or field at a time, or many into one arena,
// within a query's budget.
#pragma once

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/shm/budget.hpp"
#include "core/shm/flex.hpp"

namespace quvo::shm {

// A record value as a JSON value, or the description of why it has none, within `budget`. The forms without one give the value a budget
// of its own, which bounds the work by the buffer's size even when offsets are shared or cyclic.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value);
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, Budget& budget);
// The same with the containers in `arena`, for results built from many records.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena,
                                Budget& budget);

}  // namespace quvo::shm
