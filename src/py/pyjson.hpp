// Conversion between Python objects and JSON values, in one place for both directions.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "py/python.hpp"

namespace quvo::py {

// Python -> JSON by the client's conversion rules; InvalidJson with the converter's message.
// Must be called with the interpreter lock held.
Result<json::Value> python_to_json(PyObject* obj);

// JSON -> a new Python object (None, bool, int, float, str, list, dict), or nullptr with an
// exception set.
PyObject* json_to_python(const json::Value& value);

// A str from UTF-8 text that is known to be valid; short texts (command names, descriptions)
// come from the same cache as JSON keys, so repeating ones are not decoded again.
PyObject* text_to_python(std::string_view text);

}  // namespace quvo::py
