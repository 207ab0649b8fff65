// Value views over FlexBuffer record values.
#include "core/shm/values.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json/writer.hpp"
#include "core/shm/materialize.hpp"
#include "core/text/numbers.hpp"
#include "core/text/space.hpp"

namespace quvo::shm {

namespace {

using flex::Type;

constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// An unsigned operand that fits in int64 is compared exactly; a larger one, or a float, is
// compared after converting both sides to double.
bool int_equals(std::int64_t stored, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Int: return stored == v.as_int();
    case json::Value::Kind::Uint:
      if (v.as_uint() <= kMaxInt64) return stored == static_cast<std::int64_t>(v.as_uint());
      return static_cast<double>(stored) == static_cast<double>(v.as_uint());
    case json::Value::Kind::Float: return static_cast<double>(stored) == v.as_float();
    default: return false;
  }
}

// A stored unsigned value is compared exactly only with an unsigned operand; signed and float
// operands are compared as doubles.
bool uint_equals(std::uint64_t stored, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Uint: return stored == v.as_uint();
    case json::Value::Kind::Int:
      return static_cast<double>(stored) == static_cast<double>(v.as_int());
    case json::Value::Kind::Float: return static_cast<double>(stored) == v.as_float();
    default: return false;
  }
}

}  // namespace

bool matches(const flex::Bytes& b, const flex::Ref& value, const json::Value& other, Budget* budget) {
  switch (other.kind()) {
    // Null matches only a stored null; no other type is considered equal to it.
    case json::Value::Kind::Null: return value.type == Type::Null;
    case json::Value::Kind::Bool: {
      auto v = flex::read_bool(b, value);
      return v && *v == other.as_bool();
    }
    // Byte-wise comparison of the stored string with the operand's content. A value that cannot be
    // read as a string does not match.
    case json::Value::Kind::String: {
      auto s = flex::read_string(b, value);
      return s && *s == other.as_string();
    }
    case json::Value::Kind::Uint:
    case json::Value::Kind::Int:
    case json::Value::Kind::Float:
      // The stored type picks the reader, so a stored string such as "5" falls to the default case
      // and never equals the number 5.
      switch (value.type) {
        case Type::Int:
        case Type::IndirectInt: {
          auto v = flex::read_int(b, value);
          return v && int_equals(*v, other);
        }
        case Type::Uint:
        case Type::IndirectUint: {
          auto v = flex::read_uint(b, value);
          return v && uint_equals(*v, other);
        }
        case Type::Float:
        case Type::IndirectFloat: {
          auto v = flex::read_float(b, value);
          // Compared as doubles, so a stored NaN never matches.
          return v && *v == other.to_double();
        }
        default: return false;
      }
    case json::Value::Kind::Array:
    case json::Value::Kind::Object: {
      // Materializing draws on the query's budget when one is given. A failure (no value) counts
      // as no match.
      auto m = budget ? materialize(b, value, *budget) : materialize(b, value);
      return m && *m == other;
    }
  }
  // Reached only if the kind holds a value outside the enumerators handled above.
  return false;
}

// Numbers, numeric strings and booleans give a double; nulls, containers and unreadable values
// give nothing. Integers beyond 2^53 may lose precision.
std::optional<double> as_number(const flex::Bytes& b, const flex::Ref& value) {
  switch (value.type) {
    case Type::Int:
    case Type::IndirectInt: {
      auto v = flex::read_int(b, value);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    }
    case Type::Uint:
    case Type::IndirectUint: {
      auto v = flex::read_uint(b, value);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    }
    case Type::Float:
    case Type::IndirectFloat: {
      auto v = flex::read_float(b, value);
      if (!v) return std::nullopt;
      return *v;
    }
    case Type::String: {
      auto s = flex::read_string(b, value);
      if (!s) return std::nullopt;
      // Surrounding white space is trimmed before parsing, so " 2.5 " gives 2.5 and "abc" gives
      // nothing.
      return text::parse_float(text::trim_white_space(*s));
    }
    case Type::Bool: {
      auto v = flex::read_bool(b, value);
      if (!v) return std::nullopt;
      return *v ? 1.0 : 0.0;
    }
    default: return std::nullopt;
  }
}

void append_text(const flex::Bytes& b, const flex::Ref& value, std::string& out, Budget* budget) {
  switch (value.type) {
    case Type::Null: out += "null"; return;
    case Type::Int:
    case Type::IndirectInt:
      if (auto v = flex::read_int(b, value)) out += std::to_string(*v);
      return;
    case Type::Uint:
    case Type::IndirectUint:
      if (auto v = flex::read_uint(b, value)) out += std::to_string(*v);
      return;
    case Type::Float:
    case Type::IndirectFloat:
      // A non-finite float has no JSON spelling, so nothing is appended for it.
      if (auto v = flex::read_float(b, value); v && std::isfinite(*v)) json::write_double(*v, out);
      return;
    case Type::String:
      // With a budget, the string is appended only when take_text accepts its size; otherwise
      // nothing is appended.
      if (auto s = flex::read_string(b, value); s && (!budget || budget->take_text(s->size()))) out += *s;
      return;
    case Type::Bool:
      if (auto v = flex::read_bool(b, value)) out += *v ? "true" : "false";
      return;
    default:
      // Maps, vectors, blobs and any other type are materialized and written as JSON. Nothing is
      // appended if materializing fails.
      if (auto m = budget ? materialize(b, value, *budget) : materialize(b, value)) json::write(*m, out);
      return;
  }
}

// A string operand gives its raw content, so it compares directly with append_text's unchanged
// strings.
std::string operand_text(const json::Value& operand) {
  if (operand.is_string()) return operand.as_string();
  return json::to_text(operand);
}

}  // namespace quvo::shm
