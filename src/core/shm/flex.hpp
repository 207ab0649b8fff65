// A bounds-checked FlexBuffer reader. The bytes come from another process, so every offset,
// width, length and type byte is checked against the buffer before it is followed; a read that
// would leave the buffer is a Fault, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Any vector-like value (map values, untyped, typed, fixed, bool vectors).
FlexResult<VectorView> read_vector(const Bytes& b, const Ref& r) noexcept;
FlexResult<Ref> element(const Bytes& b, const VectorView& v, std::size_t i) noexcept;

// A map's keys vector, located and checked.
struct MapView {
  VectorView values;
  std::size_t keys_pos = 0;
  std::uint8_t keys_width = 1;
};

FlexResult<MapView> read_map(const Bytes& b, const Ref& r) noexcept;
FlexResult<std::string_view> map_key(const Bytes& b, const MapView& m, std::size_t i) noexcept;

// Binary search for `key` among the map's keys. Returns the index, or count when absent.
FlexResult<std::size_t> find_key(const Bytes& b, const MapView& m, std::string_view key) noexcept;

}  // namespace quvo::shm::flex
