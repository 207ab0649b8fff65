// The database document inside a data segment: verification, collections, record arrays, the
// index, and materialization of FlexBuffer records into JSON values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/shm/flex.hpp"
#include "core/shm/reader.hpp"

namespace quvo::db {
struct Collection;
struct Database;
}  // namespace quvo::db

namespace quvo::shm {

inline constexpr char kDocumentIdentifier[4] = {'Q', 'V', 'D', 'B'};

// FlatBuffers verification of a whole data segment, once per generation. Returns the
// description of the first fault, or nothing when the document is sound.
std::optional<std::string> verify_document(const std::uint8_t* data, std::size_t size);

const db::Database& database(const ShmSnapshot& snapshot);

// Every collection name in stored order (empty when the root has none).
std::vector<std::string> collection_names(const ShmSnapshot& snapshot);
// The root's game_version, or the empty string.
std::string game_version(const ShmSnapshot& snapshot);

Result<const db::Collection*> find_collection(const ShmSnapshot& snapshot, std::string_view name);
// The collection's index_field, or nothing when absent.
std::optional<std::string> index_field(const db::Collection& collection);

// A collection's records: the FlexBuffer bytes and the root vector inside them.
struct RecordArray {
  flex::Bytes bytes;
  flex::VectorView records;

  std::size_t size() const noexcept { return records.count; }
  flex::FlexResult<flex::Ref> record(std::size_t i) const noexcept {
    return flex::element(bytes, records, i);
  }
};

Result<RecordArray> record_array(const db::Collection& collection, std::string_view name);

bool has_index(const db::Collection& collection);
// Rows of every index entry whose key equals `key`, in index order.
std::vector<std::uint32_t> index_rows(const db::Collection& collection, std::int64_t key);
// The row of the first such entry only: O(log n) however many entries share the key.
std::optional<std::uint32_t> first_index_row(const db::Collection& collection, std::int64_t key);

// "Flexbuffer Read Error: {}".
std::string read_error_text(flex::Fault fault);

// A record value as a JSON value, or the description of why it has none. Work is bounded by
// the buffer's size even when offsets are shared or cyclic.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value);
// The same with the containers in `arena`, for results built from many records.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena);

}  // namespace quvo::shm
