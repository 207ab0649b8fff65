// The FlexBuffer -> JSON materializer: every value type, the nesting bound, and the budget
// charged per value and per byte of text.
#include "core/shm/materialize.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/text/utf8.hpp"

namespace quvo::shm {

namespace {

constexpr std::size_t kMaxNesting = 128;

// What one record's containers usually take; bigger ones grow the arena.
constexpr std::size_t kRecordBytes = 1024;
// Containers reserve no more than this up front; a longer one grows as it is filled.
constexpr std::size_t kMaxReserve = 4096;

// Offsets may be shared or even cyclic in a hostile buffer; the budget keeps both time and
// memory bounded. Each value is built where it ends up (a member's or an item's slot), and a
// failure is kept aside until the top: a Result per node moved every string several times.
class Materializer {
 public:
  Materializer(const flex::Bytes& b, json::ArenaScope& arena, Budget& budget)
      : b_(b), arena_(arena), budget_(budget) {}

  Result<json::Value> run(const flex::Ref& r) {
    json::Value out;
    if (!build(r, 0, out)) return fail(ErrorKind::ShmFailed, std::move(error_));
    return out;
  }

 private:
  bool failed(std::string what) {
    error_ = std::move(what);
    return false;
  }
  bool read_error(flex::Fault fault) { return failed(read_error_text(fault)); }
  // A query that owns the budget reports the budget's own error instead.
  bool too_large() { return failed("cannot convert to JSON: value too large"); }

  template <class T>
  bool scalar(flex::FlexResult<T> v, json::Value& out) {
    if (!v) return read_error(v.error());
    out = json::Value(*v);
    return true;
  }

  bool build(const flex::Ref& r, std::size_t depth, json::Value& out) {
    using flex::Type;
    if (!budget_.take_node()) return too_large();
    switch (r.type) {
      case Type::Null: return true;
      case Type::Bool: return scalar(flex::read_bool(b_, r), out);
      case Type::Int:
      case Type::IndirectInt: return scalar(flex::read_int(b_, r), out);
      case Type::Uint:
      case Type::IndirectUint: return scalar(flex::read_uint(b_, r), out);
      case Type::Float:
      case Type::IndirectFloat: {
        const unsigned width = r.type == Type::Float ? r.parent_width : r.byte_width;
        if (width < 4) return failed("cannot convert to JSON: float of " + std::to_string(width * 8) + " bits");
        auto f = flex::read_float(b_, r);
        if (!f) return read_error(f.error());
        if (std::isfinite(*f)) out = json::Value(*f);  // NaN and infinities stay null
        return true;
      }
      case Type::String:
      case Type::Key: {
        auto s = r.type == Type::String ? flex::read_string(b_, r) : flex::read_key(b_, r);
        if (!s) return read_error(s.error());
        if (!budget_.take_text(s->size())) return too_large();
        if (!text::valid_utf8(*s)) return failed("cannot convert to JSON: string is not valid UTF-8");
        out = json::Value(std::string(*s));
        return true;
      }
      case Type::Blob: return failed("cannot convert to JSON: blobs have no JSON form");
      case Type::Map: return map(r, depth, out);
      default: return array(r, depth, out);
    }
  }

  bool map(const flex::Ref& r, std::size_t depth, json::Value& out) {
    if (depth >= kMaxNesting) return failed("cannot convert to JSON: nesting too deep");
    auto m = flex::read_map(b_, r);
    if (!m) return read_error(m.error());
    json::Members members(arena_.alloc<json::Member>());
    members.reserve(std::min<std::size_t>(m->values.count, kMaxReserve));
    bool ordered = true;  // keys strictly ascending, as a sound map's are
    for (std::size_t i = 0; i < m->values.count; ++i) {
      auto key = flex::map_key(b_, *m, i);
      if (!key) return read_error(key.error());
      if (!budget_.take_text(key->size())) return too_large();
      if (!text::valid_utf8(*key)) return failed("cannot convert to JSON: key is not valid UTF-8");
      auto elem = flex::element(b_, m->values, i);
      if (!elem) return read_error(elem.error());
      if (i > 0 && !json::key_before(members.back().first, *key)) ordered = false;
      members.emplace_back(std::string(*key), json::Value());
      if (!build(*elem, depth + 1, members.back().second)) return false;
    }
    out = json::Value(ordered ? json::Object::from_ordered_members(std::move(members))
                              : json::Object::from_members(std::move(members)));
    return true;
  }

  bool array(const flex::Ref& r, std::size_t depth, json::Value& out) {
    if (depth >= kMaxNesting) return failed("cannot convert to JSON: nesting too deep");
    auto v = flex::read_vector(b_, r);
    if (!v) return read_error(v.error());
    json::Array items(arena_.alloc<json::Value>());
    items.reserve(std::min<std::size_t>(v->count, kMaxReserve));
    for (std::size_t i = 0; i < v->count; ++i) {
      auto elem = flex::element(b_, *v, i);
      if (!elem) return read_error(elem.error());
      items.emplace_back();
      if (!build(*elem, depth + 1, items.back())) return false;
    }
    out = json::Value(std::move(items));
    return true;
  }

  const flex::Bytes& b_;
  json::ArenaScope& arena_;
  Budget& budget_;
  std::string error_;
};

}  // namespace

Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena,
                                Budget& budget) {
  if (!flex::valid_type(static_cast<std::uint8_t>(value.type)))
    return fail(ErrorKind::ShmFailed, read_error_text(flex::Fault::BadType));
  return Materializer(bytes, arena, budget).run(value);
}

Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, Budget& budget) {
  json::ArenaScope arena(kRecordBytes);
  return materialize(bytes, value, arena, budget);
}

Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value) {
  Budget budget(bytes.size);
  return materialize(bytes, value, budget);
}

}  // namespace quvo::shm
