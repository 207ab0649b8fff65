// The query engine.
#include "core/shm/query.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "core/shm/document.hpp"
#include "core/text/numbers.hpp"
#include "core/text/space.hpp"
#include "qvdb_generated.h"

namespace quvo::shm {

namespace {

constexpr std::size_t kPrefetchDistance = 8;
// Scans of at least this many records, wanting every match, share the matching between threads.
constexpr std::size_t kParallelRows = std::size_t{1} << 15;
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
    // The scan is bound by memory latency: start loading a record a few rows ahead.
    if (i + kPrefetchDistance < end) {
      std::size_t ahead;
      if (b.follow(rows.pos + (i + kPrefetchDistance) * rows.width, rows.width, ahead)) {
        __builtin_prefetch(b.data + (ahead >= 32 ? ahead - 32 : 0));
        __builtin_prefetch(b.data + std::min(ahead + 32, b.size - 1));
      }
    }
    auto element = array.record(i);
    const flex::Ref record = element ? *element : flex::Ref{};  // unreadable scans as null
    if (!matcher.holds(b, record)) {
      if (matcher.spent()) {
        exhausted = true;
        return false;
      }
      continue;
    }
    auto done = on_match(i, record);
    if (!done) return done;
    if (*done) return true;
  }
  return false;
}

// The rows that match, per run of rows, in order. Each thread has its own matcher and a budget
// of its own, so the work stays in proportion to the collection (times the threads).
Result<std::vector<std::vector<std::uint32_t>>> match_in_parallel(const RecordArray& array,
                                                                  const std::vector<const FieldCondition*>& conditions) {
  const std::size_t n = array.size();
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxScanThreads);
  std::vector<std::vector<std::uint32_t>> runs(threads);
  std::vector<char> exhausted(threads, 0);
  auto match_run = [&](std::size_t t) {
    Budget budget(array.bytes.size);
    ConditionMatcher matcher(conditions, &budget);
    bool spent = false;
    (void)scan_rows(array, n * t / threads, n * (t + 1) / threads, matcher,
                    [&](std::size_t row, const flex::Ref&) -> Result<bool> {
                      runs[t].push_back(static_cast<std::uint32_t>(row));
                      return false;
                    }, spent);
    exhausted[t] = spent;
  };
  // An exception (out of memory) must not end a helper thread, which would end the process:
  // it is carried over and thrown here, as the sequential scan would have thrown it.
  std::vector<std::exception_ptr> thrown(threads);
  std::vector<std::thread> helpers;
  std::size_t t = 1;
  try {
    for (; t < threads; ++t)
      helpers.emplace_back([&match_run, &thrown, t] {
        try {
          match_run(t);
        } catch (...) {
          thrown[t] = std::current_exception();
        }
      });
  } catch (const std::system_error&) {
    // No thread to be had: the runs not handed out are matched here.
  }
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& th : threads) th.join();
    }
  } joiner{helpers};
  match_run(0);
  for (std::size_t rest = t; rest < threads; ++rest) match_run(rest);
  for (auto& h : helpers) h.join();
  helpers.clear();
  for (auto& e : thrown)
    if (e) std::rethrow_exception(e);
  for (std::size_t i = 0; i < threads; ++i)
    if (exhausted[i]) return fail(Budget(array.bytes.size).error());
  return runs;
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

  // Every match wanted from many records: the matching is shared out between threads, each
  // over a contiguous run of rows, and the matches are then shaped here in row order, so the
  // result is exactly the sequential one.
  if (!q.limit && !matcher.empty() && array->size() >= kParallelRows) {
    auto runs = match_in_parallel(*array, matcher.conditions());
    if (!runs) return fail(std::move(runs).error());
    for (const auto& run : *runs) {
      for (std::uint32_t i : run) {
        auto element = array->record(i);
        auto done = take(element ? *element : flex::Ref{});
        if (!done) return fail(std::move(done).error());
      }
    }
    return results;
  }

  bool exhausted = false;
  auto result = scan_rows(*array, 0, array->size(), matcher, [&](std::size_t, const flex::Ref& record) -> Result<bool> {
    return take(record);
  }, exhausted);
  if (exhausted) return fail(budget.error());
  if (!result) return fail(std::move(result).error());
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
