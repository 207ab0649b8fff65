// The database document inside a data segment: verification, the collection list and names,
// game_version, and each collection's record array and raw index entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/shm/flex.hpp"
#include "core/shm/reader.hpp"

namespace quvo::shm {

inline constexpr char kDocumentIdentifier[4] = {'Q', 'V', 'D', 'B'};
// An index entry: the signed 64-bit key, the 32-bit row, padding.
inline constexpr std::size_t kIndexEntrySize = 16;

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
  const std::uint8_t* index = nullptr;  // kIndexEntrySize-byte entries
  std::size_t index_size = 0;
};

// Every collection name in stored order (empty when the root has none).
Result<std::vector<std::string>> collection_names(const ShmSnapshot& snapshot);
// The root's game_version, or the empty string.
Result<std::string> game_version(const ShmSnapshot& snapshot);

Result<Collection> find_collection(const ShmSnapshot& snapshot, std::string_view name);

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

}  // namespace quvo::shm
