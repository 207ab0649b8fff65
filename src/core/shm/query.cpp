// The query engine: the plan (an index key or a scan, shared between threads when long), the
// scans, and matches shaped into results; find_by_id and the entry points on a reader.
#include "core/shm/query.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/shm/budget.hpp"
#include "core/shm/document.hpp"
#include "core/shm/index.hpp"
#include "core/shm/materialize.hpp"
#include "core/text/numbers.hpp"
#include "core/text/space.hpp"
#include "qvdb_generated.h"

namespace quvo::shm {

namespace {

// The bytes around the values of the record kPrefetchRows ahead are fetched early. The hardware
// follows records laid out in row order well enough for one thread, not for two streaming at
// once, and records out of order would leave a scan waiting on memory for each one.
constexpr std::size_t kPrefetchRows = 8;
// Scans of at least this many records, wanting every match, share the matching between threads,
// in parts of kPartRows records.
constexpr std::size_t kParallelRows = std::size_t{1} << 15;
constexpr std::size_t kPartRows = std::size_t{1} << 14;
constexpr std::size_t kMaxScanThreads = 8;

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

// Calls `on_match(row, record)` for every record of [begin, end) that holds, in order, until it
// returns true (enough) or an error. `exhausted` tells that the matcher's budget ran out.
template <class OnMatch>
Result<bool> scan_rows(const RecordArray& array, std::size_t begin, std::size_t end, ConditionMatcher& matcher,
                       OnMatch on_match, bool& exhausted) {
  const flex::Bytes& b = array.bytes;
  const flex::VectorView& rows = array.records;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t ahead;
    if (i + kPrefetchRows < end && b.follow(rows.pos + (i + kPrefetchRows) * rows.width, rows.width, ahead)) {
      // A prefetch never faults, so the lines may lie outside the buffer.
      const auto base = reinterpret_cast<std::uintptr_t>(b.data) + ahead;
      __builtin_prefetch(reinterpret_cast<const void*>(base - 128));
      __builtin_prefetch(reinterpret_cast<const void*>(base - 64));
      __builtin_prefetch(reinterpret_cast<const void*>(base));
      __builtin_prefetch(reinterpret_cast<const void*>(base + 64));
    }
    if (!matcher.holds_row(b, rows, i)) {
      if (matcher.spent()) {
        exhausted = true;
        return false;
      }
      continue;
    }
    auto done = on_match(i, flex::element_or_null(b, rows, i));  // unreadable scans as null
    if (!done) return done;
    if (*done) return true;
  }
  return false;
}

// The rows that match, per part of the rows, in order. The parts are taken in turn by the
// calling thread and whichever of the pool's threads are free, so a helper that starts late
// or runs slow on a busy machine leaves more parts to the others. Each thread has its own
// matcher and a budget of its own, so the work stays in proportion to the collection (times
// the threads).
Result<std::vector<std::vector<std::uint32_t>>> match_in_parts(const RecordArray& array,
                                                               const std::vector<const FieldCondition*>& conditions,
                                                               rt::BlockingPool& pool) {
  const std::size_t n = array.size();
  const std::size_t parts = (n + kPartRows - 1) / kPartRows;
  std::vector<std::vector<std::uint32_t>> runs(parts);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> spent{false};
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxScanThreads);
  pool.share(threads - 1, [&](std::size_t) {
    Budget budget(array.bytes.size);
    ConditionMatcher matcher(conditions, &budget);
    for (std::size_t p; !spent.load(std::memory_order_relaxed) && (p = next.fetch_add(1)) < parts;) {
      bool exhausted = false;
      (void)scan_rows(array, p * kPartRows, std::min(n, (p + 1) * kPartRows), matcher,
                      [&runs, p](std::size_t row, const flex::Ref&) -> Result<bool> {
                        runs[p].push_back(static_cast<std::uint32_t>(row));
                        return false;
                      }, exhausted);
      if (exhausted) spent.store(true, std::memory_order_relaxed);
    }
  });
  if (spent.load()) return fail(Budget(array.bytes.size).error());
  return runs;
}

// The index replaces the condition on its field when that condition is a plain integer key.
std::optional<std::int64_t> index_key_of(const QueryRequest& q, const Collection& collection) {
  if (!collection.index_field || !has_index(collection)) return std::nullopt;
  if (const json::Value* v = q.where.object.find(*collection.index_field)) return index_key(*v);
  return std::nullopt;
}

// The conditions left for the matcher: all but the one an index key stands for.
std::vector<const FieldCondition*> conditions_to_match(const QueryRequest& q, const Collection& collection,
                                                       bool keyed) {
  std::vector<const FieldCondition*> conditions;
  conditions.reserve(q.where.conditions.size());
  for (const auto& c : q.where.conditions)
    if (!keyed || c.field != *collection.index_field) conditions.push_back(&c);
  return conditions;
}

// One query over one collection's records, run once by one of the ways in: the matcher and
// the budget it shares with shaping, and the results kept so far. Kept records share one
// arena; a record shaped only to be skipped gets its own, so that a large offset leaves
// nothing behind in the results.
class QueryRun {
 public:
  QueryRun(const QueryRequest& q, const RecordArray& array, std::vector<const FieldCondition*> conditions)
      : q_(q), array_(array), budget_(array.bytes.size), matcher_(std::move(conditions), &budget_) {}

  // Every match wanted from many records: worth sharing the matching between threads.
  bool worth_sharing() const { return !q_.limit && !matcher_.empty() && array_.size() >= kParallelRows; }

  // The rows the index holds for `key`, checked against the other conditions.
  Result<json::Array> through_index(const Collection& collection, std::int64_t key) {
    for (std::uint32_t row : index_rows(collection, key)) {
      auto record = array_.record(row);
      if (!record) return fail(ErrorKind::ShmFailed, "index out of range: " + read_error_text(record.error()));
      if (!matcher_.holds(array_.bytes, *record)) {
        if (budget_.exhausted()) return fail(budget_.error());
        continue;
      }
      auto done = take(*record);
      if (!done) return fail(std::move(done).error());
      if (*done) break;
    }
    return std::move(results_);
  }

  // The matching shared out between threads, each over contiguous parts of the rows, and the
  // matches then shaped here in row order, so the result is exactly the sequential one.
  Result<json::Array> shared_scan(rt::BlockingPool& pool) {
    auto runs = match_in_parts(array_, matcher_.conditions(), pool);
    if (!runs) return fail(std::move(runs).error());
    for (const auto& run : *runs) {
      for (std::uint32_t i : run) {
        auto done = take(flex::element_or_null(array_.bytes, array_.records, i));
        if (!done) return fail(std::move(done).error());
      }
    }
    return std::move(results_);
  }

  // Every record in row order on this thread, until the limit.
  Result<json::Array> scan() {
    bool exhausted = false;
    auto result = scan_rows(array_, 0, array_.size(), matcher_, [this](std::size_t, const flex::Ref& record) {
      return take(record);
    }, exhausted);
    if (exhausted) return fail(budget_.error());
    if (!result) return fail(std::move(result).error());
    return std::move(results_);
  }

 private:
  // Shapes, skips or keeps one matching record; true once the limit is reached. Only matching
  // records get here, so the per-record cost of the scan stays in holds().
  Result<bool> take(const flex::Ref& record) {
    if (skipped_ < q_.offset) {
      json::ArenaScope scratch(0);
      auto shaped = shape(q_, array_.bytes, record, scratch, budget_);
      if (!shaped) return fail(budget_.exhausted() ? budget_.error() : std::move(shaped).error());
      if (*shaped) ++skipped_;
      return false;
    }
    auto shaped = shape(q_, array_.bytes, record, arena_, budget_);
    if (!shaped) return fail(budget_.exhausted() ? budget_.error() : std::move(shaped).error());
    if (!*shaped) return false;
    results_.push_back(std::move(**shaped));
    return q_.limit && results_.size() >= *q_.limit;
  }

  const QueryRequest& q_;
  const RecordArray& array_;
  json::Array results_;
  Budget budget_;
  ConditionMatcher matcher_;
  std::uint64_t skipped_ = 0;
  json::ArenaScope arena_{kResultBytes};
};

}  // namespace

std::optional<std::int64_t> index_key(const json::Value& value) {
  if (value.is_object()) {
    const auto& obj = value.as_object();
    if (obj.size() != 1 || obj.begin()->first != "$eq") return std::nullopt;
    return integer_key(obj.begin()->second);
  }
  return integer_key(value);
}

Result<json::Array> run_query(const ShmSnapshot& snapshot, const QueryRequest& q, rt::BlockingPool* pool) {
  if (q.limit && *q.limit == 0) return json::Array();

  auto collection = find_collection(snapshot, q.collection);
  if (!collection) return fail(std::move(collection).error());
  auto array = record_array(*collection, q.collection);
  if (!array) return fail(std::move(array).error());

  const std::optional<std::int64_t> key = index_key_of(q, *collection);
  QueryRun run(q, *array, conditions_to_match(q, *collection, key.has_value()));
  if (key) return run.through_index(*collection, *key);
  if (pool != nullptr && run.worth_sharing()) return run.shared_scan(*pool);
  return run.scan();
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

Result<json::Array> run_query(ShmReader& reader, const QueryRequest& request, rt::BlockingPool* pool) {
  return on_snapshot(reader, [&request, pool](const ShmSnapshot& s) { return run_query(s, request, pool); });
}

Result<std::optional<json::Value>> find_by_id(ShmReader& reader, std::string_view name,
                                                 std::int64_t id) {
  return on_snapshot(reader, [name, id](const ShmSnapshot& s) { return find_by_id(s, name, id); });
}

}  // namespace quvo::shm
