// Argument matching (positional and keyword, CPython-style messages) and the conversions of
// single arguments. A failed conversion raises TypeError/OverflowError carrying the note
// "while processing '<name>'".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "py/python.hpp"

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a method table holds.
#define QUVO_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace quvo::py {

// Matches arguments against a signature; slots of omitted parameters stay nullptr.
class ArgMatcher {
 public:
  ArgMatcher(const char* function, std::initializer_list<const char*> names, std::size_t required)
      : function_(function), names_(names), required_(required) {}
  ArgMatcher(const char* function, std::vector<const char*> names, std::size_t required)
      : function_(function), names_(std::move(names)), required_(required) {}

  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS). `out` holds names().size() slots.
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
  // Tuple/dict form (type calls).
  bool match(PyObject* args, PyObject* kwargs, PyObject** out) const;

  std::size_t size() const noexcept { return names_.size(); }

 private:
  bool place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const;
  bool check_required(PyObject** out) const;

  const char* function_;
  std::vector<const char*> names_;
  std::size_t required_;
};

// The names of a table of parameters (anything with a `name`), in its order.
template <class Table>
std::vector<const char*> names_of(const Table& table) {
  std::vector<const char*> names;
  for (const auto& entry : table) names.push_back(entry.name);
  return names;
}

// Python's repr of a default value, for text signatures written from the core's defaults.
std::string py_literal(bool v);
std::string py_literal(double v);
std::string py_literal(std::uint64_t v);

// Each converter returns false with the exception (and the note) set.
bool arg_str(PyObject* o, const char* name, std::string& out);
bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string>& out);
// arg_opt_str for a proxy text: a lone surrogate's UnicodeEncodeError shows the text with its
// password as "***" (and the password's own characters nowhere, its repr included).
bool arg_opt_proxy(PyObject* o, const char* name, std::optional<std::string>& out);
bool arg_bool(PyObject* o, const char* name, bool& out);  // bool only, int refused
bool arg_u64(PyObject* o, const char* name, std::uint64_t& out);
// What an awaitable's send() may pass to start it: None only (TypeError otherwise).
bool arg_first_sent(PyObject* value);
// Sets the exception that throw(exc) or throw(type[, value[, traceback]]) asks for, or a
// TypeError when its arguments name none.
void set_thrown(PyObject* const* args, Py_ssize_t nargs);

// A count of at least 1 (ValueError for 0); what no queue can hold is as good as no limit.
bool arg_count(PyObject* o, const char* name, std::size_t& out);
bool arg_i64(PyObject* o, const char* name, std::int64_t& out);
bool arg_u16(PyObject* o, const char* name, std::uint16_t& out);
bool arg_i32(PyObject* o, const char* name, std::int32_t& out);
bool arg_double(PyObject* o, const char* name, double& out);
bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>& out);
bool arg_i32_list(PyObject* o, const char* name, std::vector<std::int32_t>& out);
bool arg_i32_str_dict(PyObject* o, const char* name, std::unordered_map<std::int32_t, std::string>& out);

}  // namespace quvo::py
