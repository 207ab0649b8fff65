#include "py/pyjson.hpp"

#include <algorithm>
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

PyObject* to_python(const json::Value& v, int depth);

// Up to 24 bytes as three words read with overlapping fixed-size loads (no loop over the
// bytes, no call): with the length, they name the bytes exactly, so comparing keys compares
// strings.
struct ShortKey {
  std::uint64_t a = 0, b = 0, c = 0, n = 0;
  bool operator==(const ShortKey&) const = default;
  std::uint64_t hash() const noexcept {
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (c * 0x165667B19E3779F9ull) ^ n;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
};
inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline ShortKey short_key(const char* p, std::size_t n) {
  ShortKey k;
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

// Keys, and many short values (names, states), repeat from message to message: the cache hands
// out the one str object it made for the same bytes instead of decoding a new one each time.
// Direct-mapped, so a slot's string is replaced by the next that lands there and memory stays
// fixed. Interned strings are immortal on CPython 3.12, so only keys are interned, and only the
// first kInternedKeys distinct ones: a script's `payload["id"]` then finds the key by identity,
// and a server that sends ever new keys (or values) for days makes nothing grow. Touched only
// with the interpreter lock held.
class ShortStrings {
 public:
  static constexpr std::size_t kMaxLength = 24;
  static constexpr std::size_t kInternedKeys = 2048;

  PyObject* get(const char* bytes, std::size_t n, bool is_key) {
    const ShortKey key = short_key(bytes, n);
    Slot& slot = slots_[key.hash() & (kSlots - 1)];
    if (slot.str && slot.key == key) {
      if (is_key && !slot.interned) intern(slot);
      return Py_NewRef(slot.str);
    }
    PyObject* str = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(n), "strict");
    if (!str) return nullptr;
    Py_XDECREF(slot.str);
    slot.str = str;
    slot.key = key;
    slot.interned = false;
    if (is_key) intern(slot);
    return Py_NewRef(slot.str);
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    PyObject* str = nullptr;
    ShortKey key;
    bool interned = false;
  };

  void intern(Slot& slot) {
    if (interned_ == kInternedKeys) return;
    ++interned_;
    PyUnicode_InternInPlace(&slot.str);  // may hand back the interpreter's own string instead
    slot.interned = true;
  }

  Slot slots_[kSlots];
  std::size_t interned_ = 0;
};

// Never freed: its strings may outlive the interpreter's own teardown order otherwise.
ShortStrings& short_strings() {
  static ShortStrings* cache = new ShortStrings();
  return *cache;
}

PyObject* string_to_python(const char* bytes, std::size_t n, bool is_key = false) {
  if (n <= ShortStrings::kMaxLength) return short_strings().get(bytes, n, is_key);
  return PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(n), "strict");
}

PyObject* string_to_python(const std::string& s) { return string_to_python(s.data(), s.size()); }
PyObject* key_to_python(const std::string& s) { return string_to_python(s.data(), s.size(), true); }

// Counts, ids, coordinates and hit points are mostly small non-negative integers, and CPython
// caches only those below 256: the rest are made once here and shared, instead of allocated and
// freed for every message. Filled on demand; at most kSize ints, held for the process.
class SmallInts {
 public:
  static constexpr std::uint64_t kSize = 1 << 14;

  PyObject* get(std::uint64_t v) {
    if (v >= kSize) return PyLong_FromUnsignedLongLong(v);
    PyObject*& slot = ints_[v];
    if (!slot && !(slot = PyLong_FromUnsignedLongLong(v))) return nullptr;
    return Py_NewRef(slot);
  }

 private:
  PyObject* ints_[kSize] = {};
};

SmallInts& small_ints() {
  static SmallInts* cache = new SmallInts();  // never freed, as the string cache
  return *cache;
}

// The interpreter's recursion guard reads the thread state, which costs as much as converting a
// small value: the native stack needs it only for deep trees, so the first levels go without.
constexpr int kUnguardedDepth = 64;

PyObject* member_to_python(const json::Value& v, int depth) {
  if (!v.is_array() && !v.is_object()) return to_python(v, depth);
  if (depth < kUnguardedDepth) return to_python(v, depth + 1);
  if (Py_EnterRecursiveCall(" while converting JSON to Python")) return nullptr;
  PyObject* r = to_python(v, depth + 1);
  Py_LeaveRecursiveCall();
  return r;
}

PyObject* plain_dict(const json::Object& object, int depth) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, val] : object) {
    Ref key = Ref::steal(key_to_python(k));
    if (!key) return nullptr;
    Ref item = Ref::steal(member_to_python(val, depth));
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Payloads of one kind repeat one set of keys. A dict built member by member grows its table as
// it fills (a dict of six keys is resized once) and looks every key up in the string cache;
// copying one with the same keys already in place and setting the values costs one allocation,
// no resize and no look-up. The last shape seen in each slot of a small direct-mapped table is
// kept as a dict of its keys (the values None), known by the bytes of its keys.
class DictShapes {
 public:
  static constexpr std::size_t kMinKeys = 4;  // below this a plain build is as cheap
  static constexpr std::size_t kMaxKeys = 16;

  // A new dict of `object`'s members (kMinKeys to kMaxKeys of them), or nullptr with an
  // exception set.
  PyObject* build(const json::Object& object, int depth) {
    ShortKey names[kMaxKeys];
    std::size_t n = 0;
    std::uint64_t h = object.size();
    for (const auto& [k, val] : object) {
      // Longer keys are not named exactly by a ShortKey (nor kept by the string cache).
      if (k.size() > ShortStrings::kMaxLength) return plain_dict(object, depth);
      names[n] = short_key(k.data(), k.size());
      h = (h ^ names[n].hash()) * 0x9E3779B97F4A7C15ull;
      ++n;
    }
    Shape& shape = shapes_[(h >> 40) & (kShapes - 1)];
    if (shape.matches(names, n)) return filled(shape, object, depth);
    PyObject* dict = plain_dict(object, depth);
    if (dict) shape.remember(names, dict, n);
    return dict;
  }

 private:
  struct Shape {
    Ref dict;                        // the keys, each mapped to None
    PyObject* keys[kMaxKeys] = {};   // borrowed: held by `dict`
    ShortKey names[kMaxKeys];
    std::size_t n = 0;

    bool matches(const ShortKey* k, std::size_t count) const {
      if (!dict || count != n) return false;
      for (std::size_t i = 0; i < n; ++i)
        if (!(names[i] == k[i])) return false;
      return true;
    }
    // Takes the keys of `built`, made from members named by `k` in their order. Made aside
    // and put in place at the end: making it may run a finalizer that converts too. A shape
    // that cannot be made is only a missed speed-up: its error is cleared.
    void remember(const ShortKey* k, PyObject* built, std::size_t count) {
      if (PyDict_Size(built) != static_cast<Py_ssize_t>(count)) return;  // not one key per member
      Ref fresh = Ref::steal(PyDict_New());
      PyObject* fresh_keys[kMaxKeys];
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      for (std::size_t i = 0; fresh && PyDict_Next(built, &pos, &key, &value); ++i) {
        if (PyDict_SetItem(fresh.get(), key, Py_None) < 0) fresh = Ref();
        fresh_keys[i] = key;  // held by `fresh`
      }
      if (!fresh) {
        PyErr_Clear();
        return;
      }
      dict = std::move(fresh);
      n = count;
      std::copy(fresh_keys, fresh_keys + count, keys);
      std::copy(k, k + count, names);
    }
  };

  static PyObject* filled(const Shape& shape, const json::Object& object, int depth) {
    // Converting a value may run a finalizer that converts too and replaces this slot: the
    // shape's dict is held, and with it the keys, until the copy is filled.
    Ref held = shape.dict;
    PyObject* keys[kMaxKeys];
    std::copy(shape.keys, shape.keys + shape.n, keys);
    Ref dict = Ref::steal(PyDict_Copy(held.get()));
    if (!dict) return nullptr;
    std::size_t i = 0;
    for (const auto& [k, val] : object) {
      Ref item = Ref::steal(member_to_python(val, depth));
      if (!item || PyDict_SetItem(dict.get(), keys[i++], item.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  static constexpr std::size_t kShapes = 64;
  Shape shapes_[kShapes];
};

DictShapes& dict_shapes() {
  static DictShapes* cache = new DictShapes();
  return *cache;
}

PyObject* to_python(const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Value::Kind::Null: Py_RETURN_NONE;
    case json::Value::Kind::Bool: return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case json::Value::Kind::Uint: return small_ints().get(v.as_uint());
    case json::Value::Kind::Int: return PyLong_FromLongLong(v.as_int());
    case json::Value::Kind::Float: return PyFloat_FromDouble(v.as_float());
    case json::Value::Kind::String: return string_to_python(v.as_string());
    case json::Value::Kind::Array: {
      const auto& a = v.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(a.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < a.size(); ++i) {
        PyObject* item = member_to_python(a[i], depth);
        if (!item) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
      }
      return list.release();
    }
    case json::Value::Kind::Object: {
      const auto& object = v.as_object();
      const std::size_t n = object.size();
      if (n >= DictShapes::kMinKeys && n <= DictShapes::kMaxKeys) return dict_shapes().build(object, depth);
      return plain_dict(object, depth);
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

PyObject* json_to_python(const json::Value& value) { return to_python(value, 0); }

PyObject* text_to_python(std::string_view text) { return string_to_python(text.data(), text.size()); }

}  // namespace quvo::py
