// The database document: verification, look-ups and materialization.
#include "core/shm/document.hpp"

#include <cmath>
#include <cstring>

#include "core/text/utf8.hpp"
#include "qvdb_generated.h"

namespace quvo::shm {

namespace {

// The verifier refuses anything at or above this size.
constexpr std::size_t kMaxDocumentSize = (std::size_t{1} << 31) - 1;
constexpr std::size_t kIndexEntrySize = 16;
static_assert(sizeof(db::IndexEntry) == kIndexEntrySize);

bool utf8_string(const flatbuffers::String* s) {
  return s == nullptr || text::valid_utf8(s->string_view());
}

std::string_view view(const flatbuffers::String* s) {
  return s == nullptr ? std::string_view() : s->string_view();
}

}  // namespace

std::optional<std::string> verify_document(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return std::string("buffer is too small");
  if (size >= kMaxDocumentSize) return std::string("buffer is larger than 2 GiB");
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1'000'000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  if (!db::VerifyDatabaseBuffer(verifier))
    return std::string("document does not match the database schema or leaves the buffer");
  // The stock verifier checks NUL termination but not the encoding.
  const auto* root = db::GetDatabase(data);
  if (!utf8_string(root->game_version())) return std::string("game_version is not valid UTF-8");
  if (const auto* collections = root->collections()) {
    for (const auto* c : *collections) {
      if (!utf8_string(c->name())) return std::string("a collection name is not valid UTF-8");
      if (!utf8_string(c->index_field())) return std::string("an index_field is not valid UTF-8");
    }
  }
  return std::nullopt;
}

const db::Database& database(const ShmSnapshot& snapshot) {
  return *db::GetDatabase(snapshot.data());
}

std::vector<std::string> collection_names(const ShmSnapshot& snapshot) {
  std::vector<std::string> names;
  if (const auto* collections = database(snapshot).collections()) {
    names.reserve(collections->size());
    for (const auto* c : *collections) names.emplace_back(view(c->name()));
  }
  return names;
}

std::string game_version(const ShmSnapshot& snapshot) {
  return std::string(view(database(snapshot).game_version()));
}

Result<const db::Collection*> find_collection(const ShmSnapshot& snapshot,
                                                 std::string_view name) {
  const auto* collections = database(snapshot).collections();
  if (collections == nullptr) return fail(ErrorKind::ShmFailed, "database contains no collections");
  // Bytewise order (common prefix, then length) on the stored names.
  std::size_t lo = 0, hi = collections->size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto* c = collections->Get(static_cast<flatbuffers::uoffset_t>(mid));
    const int cmp = view(c->name()).compare(name);
    if (cmp == 0) return c;
    if (cmp < 0) lo = mid + 1; else hi = mid;
  }
  return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' does not exist");
}

std::optional<std::string> index_field(const db::Collection& collection) {
  if (collection.index_field() == nullptr) return std::nullopt;
  return std::string(view(collection.index_field()));
}

std::string read_error_text(flex::Fault fault) {
  return "Flexbuffer Read Error: " + std::string(flex::describe(fault));
}

Result<RecordArray> record_array(const db::Collection& collection, std::string_view name) {
  const auto* data = collection.data();
  if (data == nullptr) return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' has no data");
  RecordArray array;
  array.bytes = flex::Bytes{data->data(), data->size()};
  auto root = flex::root(array.bytes);
  if (!root)
    return fail(ErrorKind::ShmFailed, "invalid FlexBuffer in collection '" + std::string(name) +
                "': " + read_error_text(root.error()));
  if (root->type != flex::Type::Vector)
    return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' is not an array");
  auto records = flex::read_vector(array.bytes, *root);
  if (!records)
    return fail(ErrorKind::ShmFailed, "invalid FlexBuffer in collection '" + std::string(name) +
                "': " + read_error_text(records.error()));
  array.records = *records;
  return array;
}

bool has_index(const db::Collection& collection) { return collection.index() != nullptr; }

namespace {

// Index entries are read by hand: the vector is checked for bounds but not for 8-byte alignment.
class IndexView {
 public:
  explicit IndexView(const flatbuffers::Vector<const db::IndexEntry*>& index)
      : base_(reinterpret_cast<const std::uint8_t*>(index.Data())), size_(index.size()) {}

  std::size_t size() const { return size_; }
  std::int64_t key(std::size_t i) const {
    std::int64_t k;
    std::memcpy(&k, base_ + i * kIndexEntrySize, sizeof k);
    return k;
  }
  std::uint32_t row(std::size_t i) const {
    std::uint32_t r;
    std::memcpy(&r, base_ + i * kIndexEntrySize + 8, sizeof r);
    return r;
  }
  // The first entry whose key is not less than `key` (signed order).
  std::size_t lower_bound(std::int64_t key) const {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (this->key(mid) < key) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

 private:
  const std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace

std::vector<std::uint32_t> index_rows(const db::Collection& collection, std::int64_t key) {
  std::vector<std::uint32_t> rows;
  if (collection.index() == nullptr) return rows;
  const IndexView index(*collection.index());
  for (std::size_t i = index.lower_bound(key); i < index.size() && index.key(i) == key; ++i)
    rows.push_back(index.row(i));
  return rows;
}

std::optional<std::uint32_t> first_index_row(const db::Collection& collection, std::int64_t key) {
  if (collection.index() == nullptr) return std::nullopt;
  const IndexView index(*collection.index());
  const std::size_t i = index.lower_bound(key);
  if (i >= index.size() || index.key(i) != key) return std::nullopt;
  return index.row(i);
}

namespace {

constexpr std::size_t kMaxNesting = 128;

// What one record's containers usually take; bigger ones grow the arena.
constexpr std::size_t kRecordBytes = 1024;

// Offsets may be shared or even cyclic in a hostile buffer; a budget proportional to the
// buffer keeps both time and memory bounded. A well-formed record visits each slot once and
// shares strings only through de-duplication, far inside these limits.
class Materializer {
 public:
  Materializer(const flex::Bytes& b, json::ArenaScope& arena)
      : b_(b), arena_(arena), nodes_left_(b.size + 16), text_left_(64 * b.size + (1u << 20)) {}

  Result<json::Value> run(const flex::Ref& r, std::size_t depth) {
    using flex::Type;
    if (nodes_left_ == 0) return fail(ErrorKind::ShmFailed, "cannot convert to JSON: value too large");
    --nodes_left_;
    switch (r.type) {
      case Type::Null: return json::Value(nullptr);
      case Type::Bool: return scalar(flex::read_bool(b_, r));
      case Type::Int:
      case Type::IndirectInt: return scalar(flex::read_int(b_, r));
      case Type::Uint:
      case Type::IndirectUint: return scalar(flex::read_uint(b_, r));
      case Type::Float:
      case Type::IndirectFloat: {
        const unsigned width = r.type == Type::Float ? r.parent_width : r.byte_width;
        if (width < 4)
          return fail(ErrorKind::ShmFailed,
                      "cannot convert to JSON: float of " + std::to_string(width * 8) + " bits");
        auto f = flex::read_float(b_, r);
        if (!f) return fail(ErrorKind::ShmFailed, read_error_text(f.error()));
        if (!std::isfinite(*f)) return json::Value(nullptr);
        return json::Value(*f);
      }
      case Type::String:
      case Type::Key: {
        auto s = r.type == Type::String ? flex::read_string(b_, r) : flex::read_key(b_, r);
        if (!s) return fail(ErrorKind::ShmFailed, read_error_text(s.error()));
        if (s->size() > text_left_) return fail(ErrorKind::ShmFailed, "cannot convert to JSON: value too large");
        text_left_ -= s->size();
        if (!text::valid_utf8(*s))
          return fail(ErrorKind::ShmFailed, "cannot convert to JSON: string is not valid UTF-8");
        return json::Value(std::string(*s));
      }
      case Type::Blob: return fail(ErrorKind::ShmFailed, "cannot convert to JSON: blobs have no JSON form");
      case Type::Map: return map(r, depth);
      default: return array(r, depth);
    }
  }

 private:
  template <class T>
  Result<json::Value> scalar(flex::FlexResult<T> v) {
    if (!v) return fail(ErrorKind::ShmFailed, read_error_text(v.error()));
    return json::Value(*v);
  }

  Result<json::Value> map(const flex::Ref& r, std::size_t depth) {
    if (depth >= kMaxNesting) return fail(ErrorKind::ShmFailed, "cannot convert to JSON: nesting too deep");
    auto m = flex::read_map(b_, r);
    if (!m) return fail(ErrorKind::ShmFailed, read_error_text(m.error()));
    json::Members members(arena_.alloc<json::Member>());
    members.reserve(std::min<std::size_t>(m->values.count, nodes_left_));
    for (std::size_t i = 0; i < m->values.count; ++i) {
      auto key = flex::map_key(b_, *m, i);
      if (!key) return fail(ErrorKind::ShmFailed, read_error_text(key.error()));
      if (key->size() > text_left_) return fail(ErrorKind::ShmFailed, "cannot convert to JSON: value too large");
      text_left_ -= key->size();
      if (!text::valid_utf8(*key))
        return fail(ErrorKind::ShmFailed, "cannot convert to JSON: key is not valid UTF-8");
      auto elem = flex::element(b_, m->values, i);
      if (!elem) return fail(ErrorKind::ShmFailed, read_error_text(elem.error()));
      auto v = run(*elem, depth + 1);
      if (!v) return v;
      members.emplace_back(std::string(*key), std::move(*v));
    }
    return json::Value(json::Object::from_members(std::move(members)));
  }

  Result<json::Value> array(const flex::Ref& r, std::size_t depth) {
    if (depth >= kMaxNesting) return fail(ErrorKind::ShmFailed, "cannot convert to JSON: nesting too deep");
    auto v = flex::read_vector(b_, r);
    if (!v) return fail(ErrorKind::ShmFailed, read_error_text(v.error()));
    json::Array items(arena_.alloc<json::Value>());
    items.reserve(std::min<std::size_t>(v->count, nodes_left_));
    for (std::size_t i = 0; i < v->count; ++i) {
      auto elem = flex::element(b_, *v, i);
      if (!elem) return fail(ErrorKind::ShmFailed, read_error_text(elem.error()));
      auto item = run(*elem, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return json::Value(std::move(items));
  }

  const flex::Bytes& b_;
  json::ArenaScope& arena_;
  std::size_t nodes_left_;
  std::size_t text_left_;
};

}  // namespace

Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena) {
  if (!flex::valid_type(static_cast<std::uint8_t>(value.type)))
    return fail(ErrorKind::ShmFailed, read_error_text(flex::Fault::BadType));
  return Materializer(bytes, arena).run(value, 0);
}

Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value) {
  json::ArenaScope arena(kRecordBytes);
  return materialize(bytes, value, arena);
}

}  // namespace quvo::shm
