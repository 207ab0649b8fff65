// Encodes JSON records as FlexBuffers for the producer. Unlike the stock builder it shares one
// key vector among all maps with the same keys, which is what lets readers cache a field's
// position across a whole collection. Each vector gets the narrowest width its slots fit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace quvo::producer {

class FlexWriter {
 public:
  // The FlexBuffer of an untyped vector holding `records`.
  static std::vector<std::uint8_t> records(const json::Array& records) {
    FlexWriter w;
    std::vector<Slot> items;
    items.reserve(records.size());
    for (const auto& r : records) items.push_back(w.value(r));
    return w.finish(w.vector(items, nullptr));
  }

  // The FlexBuffer whose root is `value`.
  static std::vector<std::uint8_t> single(const json::Value& value) {
    FlexWriter w;
    return w.finish(w.value(value));
  }

 private:
  enum Type : std::uint8_t { Null = 0, Int = 1, Uint = 2, Float = 3, Key = 4, String = 5,
                             Map = 9, Vector = 10, VectorKey = 14, Bool = 26 };

  // A value waiting for its slot: inline scalar bits, or the position of what it points to.
  struct Slot {
    Type type = Null;
    std::uint64_t bits = 0;      // inline: the value; offset types: target position
    std::uint8_t child_width = 1;  // offset types: width inside the target
    bool float32_exact = false;
  };

  static bool is_inline(Type t) { return t <= Float || t == Bool; }
  static std::uint8_t code(unsigned width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }
  static unsigned uint_width(std::uint64_t u) {
    return u <= 0xFF ? 1 : u <= 0xFFFF ? 2 : u <= 0xFFFFFFFFull ? 4 : 8;
  }
  static unsigned int_width(std::int64_t i) {
    return (i >= INT8_MIN && i <= INT8_MAX) ? 1 : (i >= INT16_MIN && i <= INT16_MAX) ? 2
         : (i >= INT32_MIN && i <= INT32_MAX) ? 4 : 8;
  }

  void align(unsigned width) { while (buf_.size() % width) buf_.push_back(0); }
  void put(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Whether `s` can sit in a slot of `width` at position `pos`.
  static bool fits(const Slot& s, std::size_t pos, unsigned width) {
    switch (s.type) {
      case Null: case Bool: return true;
      case Int: return int_width(static_cast<std::int64_t>(s.bits)) <= width;
      case Uint: return uint_width(s.bits) <= width;
      case Float: return width == 8 || (width == 4 && s.float32_exact);
      default: return uint_width(pos - s.bits) <= width;
    }
  }

  void write_slot(const Slot& s, std::size_t pos, unsigned width) {
    if (s.type == Float) {
      double d;
      std::memcpy(&d, &s.bits, 8);
      if (width == 4) {
        const float f = static_cast<float>(d);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put(u, 4);
      } else {
        put(s.bits, 8);
      }
    } else if (is_inline(s.type)) {
      put(s.bits, width);
    } else {
      put(pos - s.bits, width);
    }
  }

  std::uint8_t packed(const Slot& s, unsigned width) const {
    return static_cast<std::uint8_t>((s.type << 2) | code(is_inline(s.type) ? width : s.child_width));
  }

  // Writes prefix words (size, or keys offset + keys width + size), the slots and, for
  // untyped vectors and maps, their packed types. `keys` is the shared key vector of a map.
  Slot vector(const std::vector<Slot>& items, const Slot* keys, bool typed = false) {
    const std::size_t prefix = keys ? 3 : 1;
    for (unsigned width : {1u, 2u, 4u, 8u}) {
      std::size_t start = buf_.size();
      while (start % width) ++start;
      const std::size_t body = start + prefix * width;
      bool ok = uint_width(items.size()) <= width;
      if (keys) ok = ok && uint_width(start - keys->bits) <= width;
      for (std::size_t i = 0; ok && i < items.size(); ++i) ok = fits(items[i], body + i * width, width);
      if (!ok) continue;
      align(width);
      if (keys) {
        put(start - keys->bits, width);
        put(keys->child_width, width);
      }
      put(items.size(), width);
      for (std::size_t i = 0; i < items.size(); ++i) write_slot(items[i], body + i * width, width);
      if (!typed)
        for (const auto& s : items) buf_.push_back(packed(s, width));
      return Slot{keys ? Map : typed ? VectorKey : Vector, body, static_cast<std::uint8_t>(width)};
    }
    return {};  // unreachable: width 8 always fits
  }

  Slot key(const std::string& k) {
    auto [it, inserted] = key_pos_.try_emplace(k, buf_.size());
    if (inserted) {
      buf_.insert(buf_.end(), k.begin(), k.end());
      buf_.push_back(0);
    }
    return Slot{Key, it->second, 1};
  }

  Slot string(const std::string& s) {
    const unsigned width = uint_width(s.size());
    align(width);
    put(s.size(), width);
    const std::size_t pos = buf_.size();
    buf_.insert(buf_.end(), s.begin(), s.end());
    buf_.push_back(0);
    return Slot{String, pos, static_cast<std::uint8_t>(width)};
  }

  Slot value(const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::Null: return Slot{Null, 0};
      case json::Value::Kind::Bool: return Slot{Bool, v.as_bool() ? 1u : 0u};
      case json::Value::Kind::Uint: return Slot{Uint, v.as_uint()};
      case json::Value::Kind::Int: return Slot{Int, static_cast<std::uint64_t>(v.as_int())};
      case json::Value::Kind::Float: {
        Slot s{Float};
        const double d = v.as_float();
        std::memcpy(&s.bits, &d, 8);
        s.float32_exact = static_cast<double>(static_cast<float>(d)) == d || std::isnan(d);
        return s;
      }
      case json::Value::Kind::String: return string(v.as_string());
      case json::Value::Kind::Array: {
        std::vector<Slot> items;
        for (const auto& e : v.as_array()) items.push_back(value(e));
        return vector(items, nullptr);
      }
      case json::Value::Kind::Object: {
        std::vector<std::string> names;
        std::vector<Slot> items;
        for (const auto& [k, e] : v.as_object()) {
          names.push_back(k);
          items.push_back(value(e));
        }
        auto found = key_vectors_.find(names);
        Slot keys;
        if (found != key_vectors_.end()) {
          keys = found->second;
        } else {
          std::vector<Slot> key_slots;
          for (const auto& n : names) key_slots.push_back(key(n));
          keys = vector(key_slots, nullptr, /*typed=*/true);
          key_vectors_.emplace(names, keys);
        }
        return vector(items, &keys);
      }
    }
    return {};
  }

  std::vector<std::uint8_t> finish(const Slot& root) {
    for (unsigned width : {1u, 2u, 4u, 8u}) {
      std::size_t pos = buf_.size();
      while (pos % width) ++pos;
      if (!fits(root, pos, width)) continue;
      align(width);
      write_slot(root, pos, width);
      buf_.push_back(packed(root, width));
      buf_.push_back(static_cast<std::uint8_t>(width));
      break;
    }
    return std::move(buf_);
  }

  std::vector<std::uint8_t> buf_;
  std::map<std::string, std::size_t> key_pos_;
  std::map<std::vector<std::string>, Slot> key_vectors_;
};

}  // namespace quvo::producer
