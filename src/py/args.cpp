/*
 * Converts Python call arguments into C++ values. ArgMatcher places positional and keyword
 * arguments into a slot array in signature order. Each arg_* converter then reads one slot and
 * writes a typed output, returning false with a Python exception set. Converter failures go
 * through noted, which attaches the argument's name to the exception. The integer converters share
 * index_in_range for their bounds, and arg_opt_proxy rewrites a lone-surrogate UnicodeEncodeError
 * so the proxy password stays out of the message.
 */
#include "py/args.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/codec/proxy/settings.hpp"
#include "core/runtime/queue.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"

namespace quvo::py {
namespace {

// Always returns false, so a failure is written as `return noted(name);` once the exception is
// already set.
bool noted(const char* name) {
  add_argument_note(name);
  return false;
}

const char* type_name(PyObject* o) {
  // The short type name; borrowed from a cache the interpreter keeps alive.
  static thread_local std::string buf;
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
  const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), nullptr) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  // Copied into a thread-local buffer so the pointer outlives the temporary name object `n`; it
  // stays valid only until the next call on the same thread.
  buf = s;
  return buf.c_str();
}

bool type_error(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(got), expected);
  return noted(name);
}

// Integers through the index protocol, within [lo, hi].
bool index_in_range(PyObject* o, const char* name, long long lo, unsigned long long hi, bool is_signed,
                    std::int64_t& s_out, std::uint64_t& u_out) {
  // A float is refused here with a message naming float, before PyNumber_Index is tried.
  if (PyFloat_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return noted(name);
  }
  // PyNumber_Index turns an int, a bool or any object with __index__ into an int.
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return noted(name);
  int overflow = 0;
  // `overflow` is -1 below the long long range, +1 above it, and 0 when `v` holds the value.
  long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  // -1 is a legal value, so only a pending error marks a failure.
  if (overflow == 0 && v == -1 && PyErr_Occurred()) return noted(name);
  // Worked case: arg_u16 given -1 has v=-1 < lo=0 and reports the unsigned message; arg_i32 given
  // -2147483649 is below its lo and reports "integer out of range".
  if (overflow < 0 || (overflow == 0 && v < lo)) {
    PyErr_SetString(PyExc_OverflowError, is_signed ? "integer out of range" : "can't convert negative int to unsigned");
    return noted(name);
  }
  // Values above LLONG_MAX can still fit an unsigned target: 2**63 passed to arg_u64 gives
  // u=9223372036854775808 <= hi and is accepted. For the signed callers hi is at most LLONG_MAX,
  // so this branch always rejects.
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
    // ULLONG_MAX is itself a legal result, so the pending error decides; an int of 2**64 or more
    // lands here and gets the common message.
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "integer out of range");
      return noted(name);
    }
    if (u > hi) {
      PyErr_SetString(PyExc_OverflowError, "integer out of range");
      return noted(name);
    }
    u_out = u;
    s_out = static_cast<std::int64_t>(u);
    return true;
  }
  // Worked case: arg_u16 given 70000 has 70000 > 65535 and raises OverflowError; negative values
  // were already settled by the lo check.
  if (v >= 0 && static_cast<unsigned long long>(v) > hi) {
    PyErr_SetString(PyExc_OverflowError, "integer out of range");
    return noted(name);
  }
  // Both outputs are written, and each caller reads the one that matches its signedness.
  s_out = v;
  u_out = static_cast<std::uint64_t>(v);
  return true;
}

bool is_plain_sequence(PyObject* o, const char* name, const char* what) {
  // A str is itself a sequence of characters, so without this check "ab" would be read as ["a",
  // "b"].
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of %s, not a single str", what);
    return noted(name);
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", type_name(o));
    return noted(name);
  }
  return true;
}

// The UTF-8 bytes of a str; one holding a lone surrogate raises UnicodeEncodeError.
bool utf8_into(PyObject* str, const char* name, std::string& out) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(str, &n);
  if (!u) return noted(name);
  // The explicit length keeps any embedded NUL bytes.
  out.assign(u, static_cast<std::size_t>(n));
  return true;
}

template <class F>
bool for_each_item(PyObject* seq, const char* name, F f) {
  // The size is read once, and items are fetched by index. A false from `f` comes back with its
  // exception and note already set, so it is not noted again.
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return noted(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return noted(name);
    if (!f(item.get(), i)) return false;
  }
  return true;
}

}  // namespace

// Keys are compared with strcmp against names_ in order. A name whose slot was already filled, by
// position (i < nargs) or by an earlier keyword (out[i]), is a TypeError. Slots hold borrowed
// references.
bool ArgMatcher::place_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) const {
  const char* k = PyUnicode_AsUTF8AndSize(key, nullptr);
  if (!k) return false;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (std::strcmp(names_[i], k) != 0) continue;
    if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", function_, k,
                   static_cast<Py_ssize_t>(i + 1));
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function_, k);
  return false;
}

// Only the first required_ slots are checked, so required parameters must come first in names_.
bool ArgMatcher::check_required(PyObject** out) const {
  for (std::size_t i = 0; i < required_; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function_, names_[i],
                   static_cast<Py_ssize_t>(i + 1));
      return false;
    }
  }
  return true;
}

bool ArgMatcher::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
  // Clears the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, leaving the count.
  nargs = PyVectorcall_NARGS(nargs);
  // Every slot starts null, so omitted parameters read as nullptr and place_keyword can detect a
  // slot given twice.
  for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > names_.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function_,
                 static_cast<Py_ssize_t>(names_.size()), nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j)
      if (!place_keyword(PyTuple_GetItem(kwnames, j), args[nargs + j], nargs, out)) return false;
  }
  return check_required(out);
}

bool ArgMatcher::match(PyObject* args, PyObject* kwargs, PyObject** out) const {
  for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
  Py_ssize_t nargs = PyTuple_Size(args);
  if (static_cast<std::size_t>(nargs) > names_.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function_,
                 static_cast<Py_ssize_t>(names_.size()), nargs);
    return false;
  }
  // PyTuple_GetItem borrows, so the slots are valid only while the caller holds `args` and
  // `kwargs`.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v))
      if (!place_keyword(k, v, nargs, out)) return false;
  }
  return check_required(out);
}

bool arg_str(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) return type_error(name, "str", o);
  return utf8_into(o, name, out);
}

bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string>& out) {
  // An omitted slot (nullptr from ArgMatcher) and an explicit None both mean absent.
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string s;
  if (!arg_str(o, name, s)) return false;
  out = std::move(s);
  return true;
}

bool arg_opt_proxy(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (arg_opt_str(o, name, out)) return true;
  // Only the lone-surrogate case is rewritten; type errors and any other failures pass through
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyObject* original = PyErr_GetRaisedException();
  // The text's bytes with each lone surrogate as its three bytes: its password is found as in
  // any other text, and the text shown is decoded back the same way.
  Ref raw = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  // If this encoding fails, the original exception comes back; it already carries the note.
  if (!raw || PyBytes_AsStringAndSize(raw.get(), &bytes, &size) < 0) {
    PyErr_SetRaisedException(original);
    return false;
  }
  Py_DECREF(original);
  const std::string_view text(bytes, static_cast<std::size_t>(size));
  const std::string shown = codec::proxy::redact_password(text);
  // surrogatepass restores the surrogates outside the password as single characters, so the
  // error's object is the caller's text with only the password replaced.
  Ref shown_text = Ref::steal(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "surrogatepass"));
  if (!shown_text) return noted(name);
  // The first lone surrogate left in sight; when all of them were in the password, the stars
  // stand for them (a range, so the message quotes no character).
  Py_ssize_t start = -1, end = -1;
  const Py_ssize_t length = PyUnicode_GetLength(shown_text.get());
  // Stops at the first code point in D800–DFFF.
  for (Py_ssize_t i = 0; i < length && start < 0; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(shown_text.get(), i);
    if (c >= 0xD800 && c <= 0xDFFF) start = i, end = i + 1;
  }
  // None visible means each surrogate was inside the password. The range then starts where the
  // password began, counted in characters by decoding the bytes before it, and spans the three
  // stars. Worked case: a password starting at byte 10 after ASCII text gives start=10 and end=13.
  // Without a span, start is 0.
  if (start < 0) {
    const auto span = codec::proxy::password_span(text);
    Ref before = Ref::steal(PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(span ? span->first : 0), "surrogatepass"));
    if (!before) return noted(name);
    start = PyUnicode_GetLength(before.get());
    end = start + 3;
  }
  // The format "sOnns" builds UnicodeEncodeError(encoding, object, start, end, reason); if
  // construction fails, that failure stays pending instead.
  Ref error = Ref::steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", shown_text.get(), start,
                                               end, "surrogates not allowed"));
  if (error) PyErr_SetObject(PyExc_UnicodeEncodeError, error.get());
  return noted(name);
}

bool arg_bool(PyObject* o, const char* name, bool& out) {
  // bool subclasses int, but this check refuses plain 0 and 1.
  if (!PyBool_Check(o)) return type_error(name, "bool", o);
  out = (o == Py_True);
  return true;
}

bool arg_u64(PyObject* o, const char* name, std::uint64_t& out) {
  std::int64_t s;
  return index_in_range(o, name, 0, std::numeric_limits<std::uint64_t>::max(), false, s, out);
}

std::string py_literal(bool v) { return v ? "True" : "False"; }

std::string py_literal(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // to_chars writes the shortest round-trip form, so 5.0 comes out as "5" and gains ".0". An
  // exponent form such as 1e+20 already contains 'e', and 'i' and 'n' match the inf and nan
  // spellings.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";  // 5 is an int to Python; 5.0 not
  return s;
}

std::string py_literal(std::uint64_t v) { return std::to_string(v); }

bool arg_first_sent(PyObject* value) {
  if (value == Py_None) return true;
  PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started awaitable");
  return false;
}

void set_thrown(PyObject* const* args, Py_ssize_t nargs) {
  // One to three arguments, as a generator's throw() takes them.
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    return;
  }
  PyObject* thrown = args[0];
  // An instance supplies its own type. A class takes the optional value argument, or None. A third
  // argument (the traceback) is not used.
  if (PyExceptionInstance_Check(thrown)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown)), thrown);
  } else if (PyExceptionClass_Check(thrown)) {
    PyErr_SetObject(thrown, nargs > 1 ? args[1] : Py_None);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
}

bool arg_count(PyObject* o, const char* name, std::size_t& out) {
  std::uint64_t n = 0;
  if (!arg_u64(o, name, n)) return false;
  // Zero raises a client error of kind InvalidArgument rather than a plain TypeError.
  if (n == 0) {
    set_client_error(make_error(ErrorKind::InvalidArgument, std::string(name) + " must be >= 1"));
    return noted(name);
  }
  // Clamped before narrowing: 2**40 becomes rt::kMaxQueueCapacity, so an over-large count acts as
  // the largest capacity.
  out = static_cast<std::size_t>(std::min<std::uint64_t>(n, rt::kMaxQueueCapacity));
  return true;
}

bool arg_i64(PyObject* o, const char* name, std::int64_t& out) {
  std::uint64_t u;
  // For the signed case `out` receives s_out directly, and `u` is scratch.
  return index_in_range(o, name, std::numeric_limits<std::int64_t>::min(),
                        static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()), true, out, u);
}

bool arg_u16(PyObject* o, const char* name, std::uint16_t& out) {
  std::int64_t s;
  std::uint64_t u;
  if (!index_in_range(o, name, 0, 65535, false, s, u)) return false;
  out = static_cast<std::uint16_t>(u);
  return true;
}

bool arg_i32(PyObject* o, const char* name, std::int32_t& out) {
  std::int64_t s;
  std::uint64_t u;
  if (!index_in_range(o, name, std::numeric_limits<std::int32_t>::min(),
                      static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max()), true, s, u))
    return false;
  out = static_cast<std::int32_t>(s);
  return true;
}

bool arg_double(PyObject* o, const char* name, double& out) {
  // PyFloat_AsDouble also accepts objects with __float__ or __index__; text and byte types are
  // refused first with their own message.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", type_name(o));
    return noted(name);
  }
  double d = PyFloat_AsDouble(o);
  // -1.0 is a legal value, so only a pending error counts.
  if (d == -1.0 && PyErr_Occurred()) return noted(name);
  out = d;
  return true;
}

bool arg_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (!is_plain_sequence(o, name, "str")) return false;
  // On failure, `out` keeps the items converted before the bad one.
  out.clear();
  return for_each_item(o, name, [&](PyObject* item, Py_ssize_t i) {
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %s found", i, type_name(item));
      return noted(name);
    }
    // The element is appended before it is filled, so a failed item leaves an empty string at the
    // end of `out`.
    return utf8_into(item, name, out.emplace_back());
  });
}

bool arg_i32_list(PyObject* o, const char* name, std::vector<std::int32_t>& out) {
  if (!is_plain_sequence(o, name, "int")) return false;
  out.clear();
  return for_each_item(o, name, [&](PyObject* item, Py_ssize_t) {
    std::int32_t v;
    if (!arg_i32(item, name, v)) return false;
    out.push_back(v);
    return true;
  });
}

bool arg_i32_str_dict(PyObject* o, const char* name, std::unordered_map<std::int32_t, std::string>& out) {
  if (!PyDict_Check(o)) return type_error(name, "dict", o);
  out.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    // The borrowed key and value are held owned while converting, because __index__ may run Python
    // code that changes the dict.
    Ref key = Ref::borrow(k), val = Ref::borrow(v);
    std::int32_t code;
    std::string text;
    if (!arg_i32(key.get(), name, code)) return false;
    if (!arg_str(val.get(), name, text)) return false;
    // Two keys with the same integer value write the same entry; the later one in iteration order
    // wins.
    out[code] = std::move(text);
  }
  return true;
}

}  // namespace quvo::py
