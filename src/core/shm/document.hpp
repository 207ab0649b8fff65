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

// What one query may read and build, in proportion to its collection's bytes: values
// materialized, and bytes of text examined or copied. A sound collection never comes near it
// (each value has its own slot; a whole-collection result stays far inside), but records whose
// offsets all point at one shared value would otherwise multiply the work by the number of
// records. One budget is shared by everything a query does, conditions included.
class Budget {
 public:
  explicit Budget(std::size_t buffer_size)
      : buffer_size_(buffer_size), nodes_(buffer_size + 16), text_(64 * buffer_size + (std::size_t{1} << 20)) {}

  bool take_node() noexcept {
    if (nodes_ == 0) return spent();
    --nodes_;
    return true;
  }
  bool take_text(std::size_t n) noexcept {
    if (n > text_) return spent();
    text_ -= n;
    return true;
  }
  bool exhausted() const noexcept { return exhausted_; }
  // "query exceeds its budget for a collection of {} bytes: ...".
  ClientError error() const;

 private:
  bool spent() noexcept {
    exhausted_ = true;
    return false;
  }
  std::size_t buffer_size_;
  std::size_t nodes_;
  std::size_t text_;
  bool exhausted_ = false;
};

// A record value as a JSON value, or the description of why it has none, within `budget`. The forms without one give the value a budget
// of its own, which bounds the work by the buffer's size even when offsets are shared or cyclic.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value);
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, Budget& budget);
// The same with the containers in `arena`, for results built from many records.
Result<json::Value> materialize(const flex::Bytes& bytes, const flex::Ref& value, json::ArenaScope& arena,
                                Budget& budget);

}  // namespace quvo::shm
