// The query engine: index eligibility, the scan, offset/limit, select and return_field, and
// find_by_id. Results are JSON values; the binding converts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/shm/conditions.hpp"
#include "core/shm/reader.hpp"

namespace quvo::shm {

struct QueryRequest {
  std::string collection;
  WhereClause where;  // empty for no where_clause
  std::optional<std::uint64_t> limit;  // absent: every match
  std::uint64_t offset = 0;
  std::optional<std::vector<std::string>> select;
  std::optional<std::string> return_field;
};

// Runs a query on one snapshot; a failure returns no partial list. With a pool, a long scan
// that wants every match is shared with those of its threads that are free (the caller is
// normally one of them).
Result<json::Array> run_query(const ShmSnapshot& snapshot, const QueryRequest& request,
                              rt::BlockingPool* pool = nullptr);

// The record of the first index entry with key `id`, or nothing when there is none.
Result<std::optional<json::Value>> find_by_id(const ShmSnapshot& snapshot,
                                                 std::string_view collection, std::int64_t id);

// The integer key a where_clause value selects through the index, if any: a JSON integer
// within signed 64 bits, or a string of an optionally signed decimal integer (surrounding
// Unicode whitespace allowed); `{"$eq": key}` as the only entry counts the same.
std::optional<std::int64_t> index_key(const json::Value& value);

// Convenience entry points that acquire the snapshot first.
Result<std::uint64_t> generation(ShmReader& reader);
Result<std::vector<std::string>> collections(ShmReader& reader);
Result<std::optional<std::string>> index_field(ShmReader& reader, std::string_view collection);
Result<std::string> version(ShmReader& reader);
Result<json::Array> run_query(ShmReader& reader, const QueryRequest& request, rt::BlockingPool* pool = nullptr);
Result<std::optional<json::Value>> find_by_id(ShmReader& reader, std::string_view collection,
                                                 std::int64_t id);

}  // namespace quvo::shm
