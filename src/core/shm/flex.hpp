// A bounds-checked FlexBuffer reader. The bytes come from another process, so every offset,
// width, length and type byte is checked against the buffer before it is followed; a read that
// would leave the buffer is a Fault, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quvo::shm::flex {

enum class Type : std::uint8_t {
  Null = 0, Int = 1, Uint = 2, Float = 3, Key = 4, String = 5,
  IndirectInt = 6, IndirectUint = 7, IndirectFloat = 8,
  Map = 9, Vector = 10,
  VectorInt = 11, VectorUint = 12, VectorFloat = 13, VectorKey = 14, VectorStringDeprecated = 15,
  VectorInt2 = 16, VectorUint2 = 17, VectorFloat2 = 18,
  VectorInt3 = 19, VectorUint3 = 20, VectorFloat3 = 21,
  VectorInt4 = 22, VectorUint4 = 23, VectorFloat4 = 24,
  Blob = 25, Bool = 26, VectorBool = 36,
};

enum class Fault : std::uint8_t {
  OutOfRange = 1,   // an offset or length points outside the buffer
  BadWidth,         // a byte width other than 1, 2, 4 or 8
  BadType,          // an unknown type number
  WrongType,        // the value is not of the kind the caller asked for
  Unterminated,     // a key without its NUL byte before the end of the buffer
  MapMismatch,      // a map whose key and value vectors differ in length
};

std::string_view describe(Fault fault) noexcept;

template <class T>
using FlexResult = Result<T, Fault>;

constexpr bool valid_type(std::uint8_t t) noexcept { return t <= 26 || t == 36; }
constexpr bool is_vector_like(Type t) noexcept {
  return (t >= Type::Map && t <= Type::VectorFloat4) || t == Type::VectorBool;
}

// The bytes of one FlexBuffer (a collection's data vector).
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // Reads an unsigned little-endian integer of `width` bytes at `pos`.
  bool read_uint(std::size_t pos, unsigned width, std::uint64_t& out) const noexcept {
    if (pos > size || width > size - pos) return false;
    switch (width) {
      case 1: out = data[pos]; return true;
      case 2: { std::uint16_t v; std::memcpy(&v, data + pos, 2); out = v; return true; }
      case 4: { std::uint32_t v; std::memcpy(&v, data + pos, 4); out = v; return true; }
      case 8: { std::uint64_t v; std::memcpy(&v, data + pos, 8); out = v; return true; }
      default: return false;
    }
  }
  // The same where the caller has checked that the bytes lie inside and the width is 1, 2, 4 or 8.
  std::uint64_t load(std::size_t pos, unsigned width) const noexcept {
    switch (width) {
      case 1: return data[pos];
      case 2: { std::uint16_t v; std::memcpy(&v, data + pos, 2); return v; }
      case 4: { std::uint32_t v; std::memcpy(&v, data + pos, 4); return v; }
      default: { std::uint64_t v; std::memcpy(&v, data + pos, 8); return v; }
    }
  }
  bool read_int(std::size_t pos, unsigned width, std::int64_t& out) const noexcept {
    std::uint64_t u;
    if (!read_uint(pos, width, u)) return false;
    switch (width) {  // sign-extend from the stored width
      case 1: out = static_cast<std::int8_t>(u); break;
      case 2: out = static_cast<std::int16_t>(u); break;
      case 4: out = static_cast<std::int32_t>(u); break;
      default: out = static_cast<std::int64_t>(u); break;
    }
    return true;
  }
  // Follows a backward offset stored at `slot`: the target is `slot - offset`.
  bool follow(std::size_t slot, unsigned width, std::size_t& target) const noexcept {
    std::uint64_t off;
    if (!read_uint(slot, width, off) || off > slot) return false;
    target = slot - static_cast<std::size_t>(off);
    return true;
  }
};

// A vector's elements, already bounds-checked: `count` slots of `width` bytes from `pos`,
// followed (for untyped vectors and maps) by one packed-type byte per element.
struct VectorView {
  std::size_t pos = 0;
  std::size_t count = 0;
  std::uint8_t width = 1;
  bool typed = false;        // typed and fixed vectors: every element has `element_type`
  Type element_type = Type::Null;
};

// One value: the slot that holds it (inline scalar or offset), the slot's width, and the
// type and child width from its packed type.
struct Ref {
  std::size_t slot = 0;
  std::uint8_t parent_width = 1;
  std::uint8_t byte_width = 1;
  Type type = Type::Null;

  bool is_null() const noexcept { return type == Type::Null; }
};

// The root value: the trailer's width byte and packed type byte.
FlexResult<Ref> root(const Bytes& b) noexcept;

// Scalars. Integers read as the stored kind; floats of width 4 or 8 only (WrongType/BadWidth
// otherwise).
FlexResult<std::int64_t> read_int(const Bytes& b, const Ref& r) noexcept;    // Int, IndirectInt
FlexResult<std::uint64_t> read_uint(const Bytes& b, const Ref& r) noexcept;  // Uint, IndirectUint
FlexResult<double> read_float(const Bytes& b, const Ref& r) noexcept;        // Float, IndirectFloat
FlexResult<bool> read_bool(const Bytes& b, const Ref& r) noexcept;
// String and Blob: length-prefixed. Key: NUL-terminated.
FlexResult<std::string_view> read_string(const Bytes& b, const Ref& r) noexcept;
FlexResult<std::string_view> read_key(const Bytes& b, const Ref& r) noexcept;
FlexResult<std::string_view> read_blob(const Bytes& b, const Ref& r) noexcept;
// The NUL-terminated key whose bytes start at `pos`.
FlexResult<std::string_view> key_at(const Bytes& b, std::size_t pos) noexcept;

// Any vector-like value (map values, untyped, typed, fixed, bool vectors).
FlexResult<VectorView> read_vector(const Bytes& b, const Ref& r) noexcept;
FlexResult<Ref> element(const Bytes& b, const VectorView& v, std::size_t i) noexcept;
// The same, null when the element cannot be read: how a scan sees a record.
Ref element_or_null(const Bytes& b, const VectorView& v, std::size_t i) noexcept;

// A map: its values (slots, then one packed type byte each) and its keys vector (count slots of
// keys_width bytes, each the offset of a NUL-terminated key), all inside the buffer.
struct MapView {
  VectorView values;
  std::size_t keys_pos = 0;
  std::uint8_t keys_width = 1;
};

// The map from its header alone, the words in front of its values (keys offset, keys width,
// count): what a scan reads of every record. Everything it reports lies inside the buffer; the
// keys vector's own length word is not read.
FlexResult<MapView> read_map_header(const Bytes& b, const Ref& r) noexcept;
// The same, and the keys vector's length word agrees with the count.
FlexResult<MapView> read_map(const Bytes& b, const Ref& r) noexcept;
// Where key i's bytes start: its slot's offset followed (not checked for a NUL).
FlexResult<std::size_t> map_key_pos(const Bytes& b, const MapView& m, std::size_t i) noexcept;
FlexResult<std::string_view> map_key(const Bytes& b, const MapView& m, std::size_t i) noexcept;

// Binary search for `key` among the map's keys. Returns the index, or count when absent.
FlexResult<std::size_t> find_key(const Bytes& b, const MapView& m, std::string_view key) noexcept;

// ---- definitions: inline, since they are the hot path of every scan ----

namespace detail {

constexpr bool valid_width(std::uint64_t w) noexcept { return w == 1 || w == 2 || w == 4 || w == 8; }

inline Ref make_ref(std::size_t slot, std::uint8_t parent_width, std::uint8_t packed) noexcept {
  return Ref{slot, parent_width, static_cast<std::uint8_t>(1u << (packed & 3u)),
             static_cast<Type>(packed >> 2)};
}

// Where an indirect value (string, vector, indirect scalar...) lives.
inline FlexResult<std::size_t> target(const Bytes& b, const Ref& r) noexcept {
  std::size_t t;
  if (!b.follow(r.slot, r.parent_width, t)) return fail(Fault::OutOfRange);
  return t;
}

// Length-prefixed data (string, blob, untyped vector): the length sits just before `pos`.
inline bool read_length(const Bytes& b, std::size_t pos, unsigned width, std::uint64_t& n) noexcept {
  return pos >= width && b.read_uint(pos - width, width, n);
}

inline FlexResult<std::string_view> sized_bytes(const Bytes& b, const Ref& r) noexcept {
  auto t = target(b, r);
  if (!t) return fail(t.error());
  std::uint64_t n;
  if (!read_length(b, *t, r.byte_width, n) || n > b.size - *t) return fail(Fault::OutOfRange);
  return std::string_view(reinterpret_cast<const char*>(b.data + *t), static_cast<std::size_t>(n));
}

}  // namespace detail

inline FlexResult<std::string_view> key_at(const Bytes& b, std::size_t pos) noexcept {
  if (pos >= b.size) return fail(Fault::OutOfRange);
  const void* nul = std::memchr(b.data + pos, 0, b.size - pos);
  if (nul == nullptr) return fail(Fault::Unterminated);
  return std::string_view(reinterpret_cast<const char*>(b.data + pos),
                          static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (b.data + pos)));
}

inline FlexResult<Ref> root(const Bytes& b) noexcept {
  if (b.size < 3) return fail(Fault::OutOfRange);
  const std::uint8_t width = b.data[b.size - 1];
  const std::uint8_t packed = b.data[b.size - 2];
  if (!detail::valid_width(width)) return fail(Fault::BadWidth);
  if (!valid_type(packed >> 2)) return fail(Fault::BadType);
  if (b.size - 2 < width) return fail(Fault::OutOfRange);
  return detail::make_ref(b.size - 2 - width, width, packed);
}

inline FlexResult<std::int64_t> read_int(const Bytes& b, const Ref& r) noexcept {
  std::int64_t v;
  if (r.type == Type::Int) {
    if (!b.read_int(r.slot, r.parent_width, v)) return fail(Fault::OutOfRange);
    return v;
  }
  if (r.type != Type::IndirectInt) return fail(Fault::WrongType);
  auto t = detail::target(b, r);
  if (!t) return fail(t.error());
  if (!b.read_int(*t, r.byte_width, v)) return fail(Fault::OutOfRange);
  return v;
}

inline FlexResult<std::uint64_t> read_uint(const Bytes& b, const Ref& r) noexcept {
  std::uint64_t v;
  if (r.type == Type::Uint) {
    if (!b.read_uint(r.slot, r.parent_width, v)) return fail(Fault::OutOfRange);
    return v;
  }
  if (r.type != Type::IndirectUint) return fail(Fault::WrongType);
  auto t = detail::target(b, r);
  if (!t) return fail(t.error());
  if (!b.read_uint(*t, r.byte_width, v)) return fail(Fault::OutOfRange);
  return v;
}

inline FlexResult<double> read_float(const Bytes& b, const Ref& r) noexcept {
  std::size_t pos;
  unsigned width;
  if (r.type == Type::Float) {
    pos = r.slot;
    width = r.parent_width;
  } else if (r.type == Type::IndirectFloat) {
    auto t = detail::target(b, r);
    if (!t) return fail(t.error());
    pos = *t;
    width = r.byte_width;
  } else {
    return fail(Fault::WrongType);
  }
  std::uint64_t bits;
  if (width != 4 && width != 8) return fail(Fault::BadWidth);
  if (!b.read_uint(pos, width, bits)) return fail(Fault::OutOfRange);
  if (width == 4) {
    float f;
    const auto u = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &u, 4);
    return static_cast<double>(f);
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

inline FlexResult<bool> read_bool(const Bytes& b, const Ref& r) noexcept {
  if (r.type != Type::Bool) return fail(Fault::WrongType);
  std::uint64_t v;
  if (!b.read_uint(r.slot, r.parent_width, v)) return fail(Fault::OutOfRange);
  return v != 0;
}

inline FlexResult<std::string_view> read_string(const Bytes& b, const Ref& r) noexcept {
  if (r.type != Type::String) return fail(Fault::WrongType);
  return detail::sized_bytes(b, r);
}

inline FlexResult<std::string_view> read_blob(const Bytes& b, const Ref& r) noexcept {
  if (r.type != Type::Blob) return fail(Fault::WrongType);
  return detail::sized_bytes(b, r);
}

inline FlexResult<std::string_view> read_key(const Bytes& b, const Ref& r) noexcept {
  if (r.type != Type::Key) return fail(Fault::WrongType);
  auto t = detail::target(b, r);
  if (!t) return fail(t.error());
  return key_at(b, *t);
}

inline FlexResult<VectorView> read_vector(const Bytes& b, const Ref& r) noexcept {
  if (!is_vector_like(r.type)) return fail(Fault::WrongType);
  auto t = detail::target(b, r);
  if (!t) return fail(t.error());
  VectorView v;
  v.pos = *t;
  v.width = r.byte_width;
  const auto type = static_cast<std::uint8_t>(r.type);
  std::uint64_t n = 0;
  if (r.type >= Type::VectorInt2 && r.type <= Type::VectorFloat4) {
    const std::uint8_t k = type - static_cast<std::uint8_t>(Type::VectorInt2);
    n = k / 3 + 2;
    v.typed = true;
    v.element_type = static_cast<Type>(k % 3 + static_cast<std::uint8_t>(Type::Int));
  } else {
    if (!detail::read_length(b, v.pos, v.width, n)) return fail(Fault::OutOfRange);
    if (r.type == Type::VectorBool) {
      v.typed = true;
      v.element_type = Type::Bool;
    } else if (r.type >= Type::VectorInt && r.type <= Type::VectorStringDeprecated) {
      v.typed = true;
      v.element_type = static_cast<Type>(type - static_cast<std::uint8_t>(Type::VectorInt) +
                                         static_cast<std::uint8_t>(Type::Int));
    }
  }
  // Element slots, then (untyped) one type byte per element, all inside the buffer.
  const std::size_t room = b.size - v.pos;  // target() guarantees pos <= slot < size
  const std::size_t per_element = v.width + (v.typed ? 0u : 1u);
  if (n > room / per_element) return fail(Fault::OutOfRange);
  v.count = static_cast<std::size_t>(n);
  return v;
}

inline FlexResult<Ref> element(const Bytes& b, const VectorView& v, std::size_t i) noexcept {
  if (i >= v.count) return fail(Fault::OutOfRange);
  const std::size_t slot = v.pos + i * v.width;
  if (v.typed) return Ref{slot, v.width, 1, v.element_type};
  const std::uint8_t packed = b.data[v.pos + v.count * v.width + i];  // checked by read_vector
  if (!valid_type(packed >> 2)) return fail(Fault::BadType);
  return detail::make_ref(slot, v.width, packed);
}

inline Ref element_or_null(const Bytes& b, const VectorView& v, std::size_t i) noexcept {
  if (i >= v.count) return Ref{};
  const std::size_t slot = v.pos + i * v.width;
  if (v.typed) return Ref{slot, v.width, 1, v.element_type};
  const std::uint8_t packed = b.data[v.pos + v.count * v.width + i];  // checked by read_vector
  return valid_type(packed >> 2) ? detail::make_ref(slot, v.width, packed) : Ref{};
}

[[gnu::always_inline]] inline FlexResult<MapView> read_map_header(const Bytes& b, const Ref& r) noexcept {
  if (r.type != Type::Map) return fail(Fault::WrongType);
  auto t = detail::target(b, r);
  if (!t) return fail(t.error());
  MapView m;
  const unsigned w = r.byte_width;
  m.values.pos = *t;
  m.values.width = r.byte_width;
  // Before the values: the keys vector's offset, its byte width, then the count. The values
  // start inside the buffer (where a slot points), so the three words in front of them do too.
  if (m.values.pos < 3 * w) return fail(Fault::OutOfRange);
  const std::size_t keys_slot = m.values.pos - 3 * w;
  const std::uint64_t keys_offset = b.load(keys_slot, w), keys_width = b.load(keys_slot + w, w),
                      n = b.load(keys_slot + 2 * w, w);
  if (!detail::valid_width(keys_width)) return fail(Fault::BadWidth);
  if (keys_offset > keys_slot) return fail(Fault::OutOfRange);
  m.keys_pos = keys_slot - static_cast<std::size_t>(keys_offset);
  m.keys_width = static_cast<std::uint8_t>(keys_width);
  // The value slots and their type bytes, and the key slots. Once n is within the buffer's size
  // (a FlatBuffers vector, under 4 GiB) these products cannot overflow.
  if (n > b.size || n * (w + 1) > b.size - m.values.pos || n * keys_width > b.size - m.keys_pos)
    return fail(Fault::OutOfRange);
  m.values.count = static_cast<std::size_t>(n);
  return m;
}

inline FlexResult<MapView> read_map(const Bytes& b, const Ref& r) noexcept {
  auto m = read_map_header(b, r);
  if (!m) return m;
  std::uint64_t n;
  if (!detail::read_length(b, m->keys_pos, m->keys_width, n)) return fail(Fault::OutOfRange);
  if (n != m->values.count) return fail(Fault::MapMismatch);
  return m;
}

inline FlexResult<std::size_t> map_key_pos(const Bytes& b, const MapView& m, std::size_t i) noexcept {
  if (i >= m.values.count) return fail(Fault::OutOfRange);
  std::size_t key_pos;
  if (!b.follow(m.keys_pos + i * m.keys_width, m.keys_width, key_pos)) return fail(Fault::OutOfRange);
  return key_pos;
}

inline FlexResult<std::string_view> map_key(const Bytes& b, const MapView& m, std::size_t i) noexcept {
  auto pos = map_key_pos(b, m, i);
  if (!pos) return fail(pos.error());
  return key_at(b, *pos);
}

inline FlexResult<std::size_t> find_key(const Bytes& b, const MapView& m, std::string_view key) noexcept {
  // Keys are NUL-terminated, so they order as C strings; a key holding a NUL can never match.
  std::size_t lo = 0, hi = m.values.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto k = map_key(b, m, mid);
    if (!k) return fail(k.error());
    const int c = k->compare(key);
    if (c == 0) return mid;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return m.values.count;
}

}  // namespace quvo::shm::flex

namespace quvo::shm {

// "Flexbuffer Read Error: {}".
std::string read_error_text(flex::Fault fault);

}  // namespace quvo::shm
