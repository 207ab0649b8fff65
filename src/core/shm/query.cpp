// The query engine.
#include "core/shm/query.hpp"

#include <algorithm>
#include <limits>

#include "core/shm/document.hpp"
#include "core/text/numbers.hpp"
#include "core/text/space.hpp"
#include "qvdb_generated.h"

namespace quvo::shm {

namespace {

constexpr std::size_t kPrefetchDistance = 8;

std::optional<std::int64_t> integer_key(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Int) return v.as_int();
  if (v.kind() == json::Value::Kind::Uint) {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.as_uint());
  }
  if (v.is_string()) return text::parse_int<std::int64_t>(text::trim_white_space(v.as_string()));
  return std::nullopt;
}

// First block of a query's result arena; it doubles as results grow.
constexpr std::size_t kResultBytes = 16 * 1024;

// Shapes one matching record; nothing when the record is skipped.
Result<std::optional<json::Value>> shape(const QueryRequest& q, const flex::Bytes& b,
                                            const flex::Ref& record, json::ArenaScope& arena, Budget& budget) {
  if (q.return_field) {
    auto m = flex::read_map(b, record);
    if (!m) return std::optional<json::Value>();
    auto idx = flex::find_key(b, *m, *q.return_field);
    if (!idx || *idx >= m->values.count) return std::optional<json::Value>();
    auto value = flex::element(b, m->values, *idx);
    if (!value)
      return fail(ErrorKind::ShmFailed,
                  "failed to read field '" + *q.return_field + "': " + read_error_text(value.error()));
    auto v = materialize(b, *value, arena, budget);
    if (!v)
      return fail(ErrorKind::ShmFailed, "failed to read field '" + *q.return_field + "': " + v.error().detail);
    return std::optional<json::Value>(std::move(*v));
  }
  if (q.select) {
    auto m = flex::read_map(b, record);
    if (!m) return std::optional<json::Value>();
    json::Object out;
    for (const std::string& name : *q.select) {
      auto idx = flex::find_key(b, *m, name);
      if (!idx)
        return fail(ErrorKind::ShmFailed, "failed to read field '" + name + "': " + read_error_text(idx.error()));
      if (*idx >= m->values.count) continue;
      auto value = flex::element(b, m->values, *idx);
      if (!value)
        return fail(ErrorKind::ShmFailed, "failed to read field '" + name + "': " + read_error_text(value.error()));
      auto v = materialize(b, *value, arena, budget);
      if (!v) return fail(ErrorKind::ShmFailed, "failed to read field '" + name + "': " + v.error().detail);
      out.set(name, std::move(*v));
    }
    return std::optional<json::Value>(json::Value(std::move(out)));
  }
  auto v = materialize(b, record, arena, budget);
  if (!v) return fail(ErrorKind::ShmFailed, "failed to materialize result: " + v.error().detail);
  return std::optional<json::Value>(std::move(*v));
}

}  // namespace

std::optional<std::int64_t> index_key(const json::Value& value) {
  if (value.is_object()) {
    const auto& obj = value.as_object();
    if (obj.size() != 1 || obj.begin()->first != "$eq") return std::nullopt;
    return integer_key(obj.begin()->second);
  }
  return integer_key(value);
}

Result<json::Array> run_query(const ShmSnapshot& snapshot, const QueryRequest& q) {
  json::Array results;
  if (q.limit && *q.limit == 0) return results;

  auto collection = find_collection(snapshot, q.collection);
  if (!collection) return fail(std::move(collection).error());
  auto array = record_array(*collection, q.collection);
  if (!array) return fail(std::move(array).error());
  const flex::Bytes& b = array->bytes;

  // The index replaces the condition on its field when that condition is a plain integer key.
  std::optional<std::int64_t> key;
  std::string_view indexed;
  if (collection->index_field && has_index(*collection)) {
    indexed = *collection->index_field;
    if (const json::Value* v = q.where.object.find(indexed)) key = index_key(*v);
  }

  std::vector<const FieldCondition*> conditions;
  conditions.reserve(q.where.conditions.size());
  for (const auto& c : q.where.conditions)
    if (!key || c.field != indexed) conditions.push_back(&c);
  Budget budget(b.size);
  ConditionMatcher matcher(std::move(conditions), &budget);

  std::uint64_t skipped = 0;
  // Shapes, skips or keeps one matching record; true once the limit is reached. Only matching
  // records get here, so the per-record cost of the scan stays in holds().
  // Kept records share one arena; a record shaped only to be skipped gets its own, so that
  // a large offset leaves nothing behind in the results.
  json::ArenaScope arena(kResultBytes);
  auto take = [&](const flex::Ref& record) -> Result<bool> {
    if (skipped < q.offset) {
      json::ArenaScope scratch(0);
      auto shaped = shape(q, b, record, scratch, budget);
      if (!shaped) return fail(budget.exhausted() ? budget.error() : std::move(shaped).error());
      if (*shaped) ++skipped;
      return false;
    }
    auto shaped = shape(q, b, record, arena, budget);
    if (!shaped) return fail(budget.exhausted() ? budget.error() : std::move(shaped).error());
    if (!*shaped) return false;
    results.push_back(std::move(**shaped));
    return q.limit && results.size() >= *q.limit;
  };

  if (key) {
    for (std::uint32_t row : index_rows(*collection, *key)) {
      auto record = array->record(row);
      if (!record) return fail(ErrorKind::ShmFailed, "index out of range: " + read_error_text(record.error()));
      if (!matcher.holds(b, *record)) {
        if (budget.exhausted()) return fail(budget.error());
        continue;
      }
      auto done = take(*record);
      if (!done) return fail(std::move(done).error());
      if (*done) break;
    }
    return results;
  }

  const flex::Ref null_record{};
  const flex::VectorView& rows = array->records;
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The scan is bound by memory latency: start loading a record a few rows ahead.
    if (i + kPrefetchDistance < rows.count) {
      std::size_t ahead;
      if (b.follow(rows.pos + (i + kPrefetchDistance) * rows.width, rows.width, ahead)) {
        __builtin_prefetch(b.data + (ahead >= 32 ? ahead - 32 : 0));
        __builtin_prefetch(b.data + std::min(ahead + 32, b.size - 1));
      }
    }
    auto element = array->record(i);
    const flex::Ref& record = element ? *element : null_record;  // unreadable scans as null
    if (!matcher.holds(b, record)) {
      if (budget.exhausted()) return fail(budget.error());
      continue;
    }
    auto done = take(record);
    if (!done) return fail(std::move(done).error());
    if (*done) break;
  }
  return results;
}

Result<std::optional<json::Value>> find_by_id(const ShmSnapshot& snapshot,
                                                 std::string_view name, std::int64_t id) {
  auto collection = find_collection(snapshot, name);
  if (!collection) return fail(std::move(collection).error());
  if (!has_index(*collection))
    return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' has no index");
  const auto row = first_index_row(*collection, id);
  if (!row) return std::optional<json::Value>();
  auto array = record_array(*collection, name);
  if (!array) return fail(std::move(array).error());
  auto record = array->record(*row);
  if (!record) return fail(ErrorKind::ShmFailed, "index out of range: " + read_error_text(record.error()));
  auto v = materialize(array->bytes, *record);
  if (!v) return fail(ErrorKind::ShmFailed, "failed to materialize item: " + v.error().detail);
  return std::optional<json::Value>(std::move(*v));
}

namespace {

// Runs `op` on the current snapshot. A producer that shrinks or rewrites a published segment
// can make anything read meanwhile wrong, so such a result is replaced by the report of what
// happened, and the snapshot is dropped for the next call to map afresh.
template <class Op>
auto on_snapshot(ShmReader& reader, Op op) -> decltype(op(std::declval<const ShmSnapshot&>())) {
  auto snap = reader.acquire_snapshot();
  if (!snap) return fail(std::move(snap).error());
  auto result = op(**snap);
  if (auto fault = (*snap)->fault()) {
    reader.discard(*snap);
    return fail(ErrorKind::ShmFailed, std::move(*fault));
  }
  return result;
}

}  // namespace

Result<std::uint64_t> generation(ShmReader& reader) {
  auto snap = reader.acquire_snapshot();
  if (!snap) return fail(std::move(snap).error());
  return (*snap)->generation();
}

Result<std::vector<std::string>> collections(ShmReader& reader) {
  return on_snapshot(reader, [](const ShmSnapshot& s) { return collection_names(s); });
}

Result<std::optional<std::string>> index_field(ShmReader& reader, std::string_view name) {
  return on_snapshot(reader, [name](const ShmSnapshot& s) -> Result<std::optional<std::string>> {
    auto collection = find_collection(s, name);
    if (!collection) return fail(std::move(collection).error());
    return index_field(*collection);
  });
}

Result<std::string> version(ShmReader& reader) {
  return on_snapshot(reader, [](const ShmSnapshot& s) { return game_version(s); });
}

Result<json::Array> run_query(ShmReader& reader, const QueryRequest& request) {
  return on_snapshot(reader, [&request](const ShmSnapshot& s) { return run_query(s, request); });
}

Result<std::optional<json::Value>> find_by_id(ShmReader& reader, std::string_view name,
                                                 std::int64_t id) {
  return on_snapshot(reader, [name, id](const ShmSnapshot& s) { return find_by_id(s, name, id); });
}

}  // namespace quvo::shm
