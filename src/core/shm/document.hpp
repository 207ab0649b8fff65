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

namespace quvo::shm {

inline constexpr char kDocumentIdentifier[4] = {'Q', 'V', 'D', 'B'};

// FlatBuffers verification of a whole data segment, once per generation. Returns the
// description of the first fault, or nothing when the document is sound.
std::optional<std::string> verify_document(const std::uint8_t* data, std::size_t size);

// A collection as read from the document. Everything below reads the mapping through offsets
// checked against its size on every use: the document was verified when it was mapped, but a
// producer that writes into it afterwards must not be able to send a read outside it.
struct Collection {
  std::string_view name;
  std::optional<std::string_view> index_field;
  bool has_data = false;
  flex::Bytes data;
  bool has_index = false;
  const std::uint8_t* index = nullptr;  // 16-byte entries
  std::size_t index_size = 0;
};

// Every collection name in stored order (empty when the root has none).
Result<std::vector<std::string>> collection_names(const ShmSnapshot& snapshot);
// The root's game_version, or the empty string.
Result<std::string> game_version(const ShmSnapshot& snapshot);

Result<Collection> find_collection(const ShmSnapshot& snapshot, std::string_view name);
// The collection's index_field, or nothing when absent.
std::optional<std::string> index_field(const Collection& collection);

// A collection's records: the FlexBuffer bytes and the root vector inside them.
struct RecordArray {
  flex::Bytes bytes;
  flex::VectorView records;

  std::size_t size() const noexcept { return records.count; }
  flex::FlexResult<flex::Ref> record(std::size_t i) const noexcept {
    return flex::element(bytes, records, i);
  }
};

Result<RecordArray> record_array(const Collection& collection, std::string_view name);

inline bool has_index(const Collection& collection) { return collection.has_index; }
// Rows of every index entry whose key equals `key`, in index order.
std::vector<std::uint32_t> index_rows(const Collection& collection, std::int64_t key);
// The row of the first such entry only: O(log n) however many entries share the key.
std::optional<std::uint32_t> first_index_row(const Collection& collection, std::int64_t key);

// "Flexbuffer Read Error: {}".
std::string read_error_text(flex::Fault fault);

// A record value as a JSON value, or the description of why it has none. Work is bounded by
// the buffer's size even when offsets are shared or cyclic.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value);
// The same with the containers in `arena`, for results built from many records.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena);

}  // namespace quvo::shm
