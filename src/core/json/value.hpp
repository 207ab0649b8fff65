// The JSON value type shared by the whole core: payloads, RPC replies, database records.
// Objects keep their members sorted by key (bytewise) so output is canonical; integers are
// normalised (non-negative ones are always Uint, negative ones Int) so equality is by value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/arena.hpp"

namespace quvo::json {

class Value;
// Containers allocate from their document's arena when parsed, from the heap otherwise.
using Array = std::vector<Value, ArenaAllocator<Value>>;
using Member = std::pair<std::string, Value>;
using Members = std::vector<Member, ArenaAllocator<Member>>;

// A map from key to value held as a vector sorted by key: cheap to build in bulk, cheap to
// iterate, and its order is the wire order of the writer and the dict order seen by Python.
class Object {
 public:
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  // Takes members in any order; a later duplicate key replaces an earlier one.
  static Object from_members(Members members);
  // Takes members already in key order, each key once (the caller has ordered them).
  static Object from_ordered_members(Members members) noexcept {
    Object o;
    o.members_ = std::move(members);
    return o;
  }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces, keeping the order.
  void set(std::string key, Value value);

  // Defined after Value: clang instantiates these bodies eagerly, and Member needs Value whole.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const Members& members() const noexcept { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  Members members_;
};

class Value {
  using Variant = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, json::Array, json::Object>;

 public:
  enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Float, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(std::uint64_t u) noexcept : v_(u) {}
  // Initialised, not assigned: assigning to the variant would visit it to destroy what it held.
  Value(std::int64_t i) noexcept
      : v_(i >= 0 ? Variant(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(i))
                  : Variant(std::in_place_type<std::int64_t>, i)) {}
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) noexcept : Value(static_cast<std::uint64_t>(u)) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) noexcept : v_(std::move(a)) {}
  Value(json::Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Uint || kind() == Kind::Int; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double (integers converted).
  double to_double() const noexcept;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // Equality by value: same kind and equal contents; a float never equals an integer.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

inline double Value::to_double() const noexcept {
  switch (kind()) {
    case Kind::Uint: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    default: return 0.0;
  }
}

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }

// Bytewise key order. Keys of one object mostly differ in their first byte, which settles the
// order without a call to compare the rest.
inline bool key_before(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}
inline bool key_less(const Member& a, const Member& b) { return key_before(a.first, b.first); }
inline bool same_key(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

inline Object Object::from_members(Members members) {
  // The sort must be stable so that the last of each run of equal keys is the later one.
  // Objects are mostly small: insertion sort needs no scratch buffer, unlike stable_sort.
  const std::size_t n = members.size();
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      if (!key_before(members[i].first, members[i - 1].first)) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && key_before(m.first, members[j - 1].first); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), key_less);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kept > 0 && same_key(members[kept - 1].first, members[i].first))
      members[kept - 1].second = std::move(members[i].second);
    else if (kept++ != i)
      members[kept - 1] = std::move(members[i]);
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  Object o;
  o.members_ = std::move(members);
  return o;
}

inline const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return key_before(m.first, k); });
  return (it != members_.end() && it->first == key) ? &it->second : nullptr;
}

inline Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

inline void Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return key_before(m.first, k); });
  if (it != members_.end() && it->first == key)
    it->second = std::move(value);
  else
    members_.emplace(it, std::move(key), std::move(value));
}

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace quvo::json
