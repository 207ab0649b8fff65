#include "py/pyjson.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "py/ref.hpp"

namespace quvo::py {
namespace {

struct Converter {
  std::string error;

  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }

  // Takes the pending Python exception's text as the conversion error.
  bool fail_from_python() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    std::string msg = "conversion failed";
    if (exc) {
      Ref s = Ref::steal(PyObject_Str(exc.get()));
      Py_ssize_t n = 0;
      const char* u = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
      if (u) msg.assign(u, static_cast<std::size_t>(n));
      PyErr_Clear();
    }
    return fail(std::move(msg));
  }

  bool string_of(PyObject* s, std::string& out) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) {
      PyErr_Clear();
      return fail("string is not valid Unicode (lone surrogate)");
    }
    out.assign(u, static_cast<std::size_t>(n));
    return true;
  }

  bool items_to_array(PyObject* iterable, json::Value& out) {
    json::Array arr;
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return fail_from_python();
    for (;;) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) return fail_from_python();
        break;
      }
      json::Value v;
      if (!convert(item.get(), v)) return false;
      arr.push_back(std::move(v));
    }
    out = json::Value(std::move(arr));
    return true;
  }

  bool list_to_array(PyObject* list, json::Value& out) {
    json::Array arr;
    Py_ssize_t n = PyList_Size(list);
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(list, i));
      json::Value v;
      if (!convert(item.get(), v)) return false;
      arr.push_back(std::move(v));
    }
    out = json::Value(std::move(arr));
    return true;
  }

  bool key_of(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key)) {
      Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(key)));
      const char* n = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
      if (!n) PyErr_Clear();
      return fail(std::string("key must be a string, not ") + (n ? n : "?"));
    }
    return string_of(key, out);
  }

  bool dict_to_object(PyObject* dict, json::Value& out) {
    json::Members members;
    members.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* val;
    while (PyDict_Next(dict, &pos, &key, &val)) {
      Ref k = Ref::borrow(key), v = Ref::borrow(val);
      json::Member m;
      if (!key_of(k.get(), m.first) || !convert(v.get(), m.second)) return false;
      members.push_back(std::move(m));
    }
    out = json::Value(json::Object::from_members(std::move(members)));
    return true;
  }

  bool mapping_to_object(PyObject* mapping, json::Value& out) {
    Ref items = Ref::steal(PyMapping_Items(mapping));
    if (!items) return fail_from_python();
    json::Members members;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) return fail("mapping items must be pairs");
      json::Member m;
      if (!key_of(PyTuple_GetItem(pair, 0), m.first) || !convert(PyTuple_GetItem(pair, 1), m.second))
        return false;
      members.push_back(std::move(m));
    }
    out = json::Value(json::Object::from_members(std::move(members)));
    return true;
  }

  bool convert(PyObject* obj, json::Value& out) {
    if (obj == Py_None) {
      out = json::Value();
      return true;
    }
    if (PyBool_Check(obj)) {
      out = json::Value(obj == Py_True);
      return true;
    }
    if (PyLong_Check(obj)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return fail_from_python();
        out = json::Value(static_cast<std::int64_t>(v));
        return true;
      }
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(obj);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          out = json::Value(static_cast<std::uint64_t>(u));
          return true;
        }
        PyErr_Clear();
      }
      return fail("JSON number out of range");
    }
    if (Py_EnterRecursiveCall(" while converting an object to JSON")) return fail_from_python();
    bool ok;
    if (PyList_Check(obj)) {
      ok = list_to_array(obj, out);
    } else if (PyTuple_Check(obj)) {
      ok = items_to_array(obj, out);
    } else if (PyDict_Check(obj)) {
      ok = dict_to_object(obj, out);
    } else {
      ok = convert_other(obj, out);
    }
    Py_LeaveRecursiveCall();
    return ok;
  }

  bool convert_other(PyObject* obj, json::Value& out) {
    if (PyUnicode_Check(obj)) {
      std::string s;
      if (!string_of(obj, s)) return false;
      out = json::Value(std::move(s));
      return true;
    }
    if (PyBytes_Check(obj) || PyByteArray_Check(obj))
      return fail("invalid type: byte array, expected any valid JSON value");
    if (PyFloat_Check(obj)) {
      double d = PyFloat_AsDouble(obj);
      out = std::isfinite(d) ? json::Value(d) : json::Value();
      return true;
    }
    if (PyAnySet_Check(obj)) return items_to_array(obj, out);
    if (PySequence_Check(obj)) return items_to_array(obj, out);
    if (PyMapping_Check(obj)) return mapping_to_object(obj, out);
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    const char* n = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!n) PyErr_Clear();
    return fail(std::string("unsupported type ") + (n ? n : "?"));
  }
};

PyObject* to_python(const json::Value& v);

// Keys, and many short values (names, states), repeat from message to message: the cache hands
// out the one str object it made for the same bytes instead of decoding a new one each time.
// Direct-mapped, so a slot's string is replaced by the next that lands there and memory stays
// fixed; its strings are interned, so a script's dict lookups compare them by identity. Touched
// only with the interpreter lock held.
class ShortStrings {
 public:
  static constexpr std::size_t kMaxLength = 24;

  PyObject* get(const char* bytes, std::size_t n) {
    const Key key = key_of(bytes, n);
    Slot& slot = slots_[key.hash() & (kSlots - 1)];
    if (slot.str && slot.key == key) return Py_NewRef(slot.str);
    PyObject* str = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(n), "strict");
    if (!str) return nullptr;
    PyUnicode_InternInPlace(&str);
    Py_XDECREF(slot.str);
    slot.str = Py_NewRef(str);
    slot.key = key;
    return str;
  }

 private:
  // Up to 24 bytes as three words read with overlapping fixed-size loads (no loop over the
  // bytes, no call): with the length, they name the bytes exactly, so comparing keys compares
  // strings.
  struct Key {
    std::uint64_t a = 0, b = 0, c = 0, n = 0;
    bool operator==(const Key&) const = default;
    std::uint64_t hash() const noexcept {
      std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (c * 0x165667B19E3779F9ull) ^ n;
      h ^= h >> 29;
      h *= 0xBF58476D1CE4E5B9ull;
      return h ^ (h >> 32);
    }
  };
  static std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static std::uint64_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static Key key_of(const char* p, std::size_t n) {
    Key k;
    k.n = n;
    if (n >= 8) {
      k.a = load64(p);
      k.c = load64(p + n - 8);
      if (n > 16) k.b = load64(p + 8);
    } else if (n >= 4) {
      k.a = load32(p) | (load32(p + n - 4) << 32);
    } else if (n > 0) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      k.a = u[0] | (std::uint64_t{u[n / 2]} << 8) | (std::uint64_t{u[n - 1]} << 16);
    }
    return k;
  }

  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    PyObject* str = nullptr;
    Key key;
  };
  Slot slots_[kSlots];
};

// Never freed: its strings may outlive the interpreter's own teardown order otherwise.
ShortStrings& short_strings() {
  static ShortStrings* cache = new ShortStrings();
  return *cache;
}

PyObject* string_to_python(const char* bytes, std::size_t n) {
  if (n <= ShortStrings::kMaxLength) return short_strings().get(bytes, n);
  return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(n), "strict");
}

PyObject* string_to_python(const std::string& s) { return string_to_python(s.data(), s.size()); }

PyObject* to_python_nested(const json::Value& v) {
  if (Py_EnterRecursiveCall(" while converting JSON to Python")) return nullptr;
  PyObject* r = to_python(v);
  Py_LeaveRecursiveCall();
  return r;
}

PyObject* to_python(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: Py_RETURN_NONE;
    case json::Value::Kind::Bool: return PyBool_FromLong(v.as_bool());
    case json::Value::Kind::Uint: return PyLong_FromUnsignedLongLong(v.as_uint());
    case json::Value::Kind::Int: return PyLong_FromLongLong(v.as_int());
    case json::Value::Kind::Float: return PyFloat_FromDouble(v.as_float());
    case json::Value::Kind::String: return string_to_python(v.as_string());
    case json::Value::Kind::Array: {
      const auto& a = v.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = a[i].is_array() || a[i].is_object() ? to_python_nested(a[i]) : to_python(a[i]);
        if (!item) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
      }
      return list.release();
    }
    case json::Value::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, val] : v.as_object()) {
        Ref key = Ref::steal(string_to_python(k));
        if (!key) return nullptr;
        Ref item = Ref::steal(val.is_array() || val.is_object() ? to_python_nested(val) : to_python(val));
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

Result<json::Value> python_to_json(PyObject* obj) {
  Converter c;
  json::Value out;
  if (!c.convert(obj, out)) return fail(ErrorKind::InvalidJson, std::move(c.error));
  return out;
}

PyObject* json_to_python(const json::Value& value) { return to_python(value); }

PyObject* text_to_python(std::string_view text) { return string_to_python(text.data(), text.size()); }

}  // namespace quvo::py
