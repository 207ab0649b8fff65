// The producer side of the shared-memory database: building a document, and creating,
// publishing and removing its segments. Shared by the producer tool, the tests, the fuzzer
// and the benchmark; the reader never uses any of it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "flex_writer.hpp"
#include "qvdb_generated.h"
#include "stock_writer.hpp"

namespace quvo::producer {

struct CollectionInput {
  std::string name;
  std::optional<std::vector<std::uint8_t>> data;  // a FlexBuffer; absent leaves the field out
  std::optional<std::string> index_field;
  std::optional<std::vector<std::pair<std::int64_t, std::uint32_t>>> index;  // (key, row)
};

// The (key, row) index of `field` over object records whose field is an integer within
// signed 64 bits, sorted by key (rows ascending among equal keys).
inline std::vector<std::pair<std::int64_t, std::uint32_t>> build_index(
    const json::Array& records, const std::string& field) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> index;
  for (std::size_t row = 0; row < records.size(); ++row) {
    if (!records[row].is_object()) continue;
    const json::Value* v = records[row].as_object().find(field);
    if (v == nullptr) continue;
    if (v->kind() == json::Value::Kind::Int)
      index.emplace_back(v->as_int(), static_cast<std::uint32_t>(row));
    else if (v->kind() == json::Value::Kind::Uint && v->as_uint() <= INT64_MAX)
      index.emplace_back(static_cast<std::int64_t>(v->as_uint()), static_cast<std::uint32_t>(row));
  }
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return index;
}

// How records become a FlexBuffer: the producer's own writer (maps with the same keys share one
// key vector), or the stock flexbuffers::Builder with its defaults (a key vector per map).
enum class Encoder { SharedKeyVectors, Stock };

inline CollectionInput collection(std::string name, const json::Array& records,
                                  std::optional<std::string> index_field = std::nullopt,
                                  Encoder encoder = Encoder::SharedKeyVectors) {
  CollectionInput c;
  c.name = std::move(name);
  c.data = encoder == Encoder::Stock ? StockWriter::records(records) : FlexWriter::records(records);
  if (index_field) {
    c.index = build_index(records, *index_field);
    c.index_field = std::move(index_field);
  }
  return c;
}

// A complete document. Collections are sorted by name unless `keep_order` (to build the
// unsorted documents readers must cope with).
inline std::vector<std::uint8_t> build_document(
    std::uint64_t generation, const std::optional<std::string>& game_version,
    std::optional<std::vector<CollectionInput>> collections, bool keep_order = false) {
  flatbuffers::FlatBufferBuilder fbb(1 << 16);
  std::vector<flatbuffers::Offset<db::Collection>> offsets;
  if (collections) {
    if (!keep_order)
      std::stable_sort(collections->begin(), collections->end(),
                       [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& c : *collections) {
      // The data goes in first, so the first collection's records end the buffer (the fuzzer
      // relies on it to catch reads past them).
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
      if (c.data) {
        // FlexBuffer readers may assume up to 8-byte alignment of the data.
        fbb.ForceVectorAlignment(c.data->size(), 1, 8);
        data = fbb.CreateVector(*c.data);
      }
      auto name = fbb.CreateString(c.name);
      flatbuffers::Offset<flatbuffers::String> index_field;
      if (c.index_field) index_field = fbb.CreateString(*c.index_field);
      flatbuffers::Offset<flatbuffers::Vector<const db::IndexEntry*>> index;
      if (c.index) {
        std::vector<db::IndexEntry> entries;
        entries.reserve(c.index->size());
        for (auto [key, row] : *c.index) entries.emplace_back(key, row);
        index = fbb.CreateVectorOfStructs(entries);
      }
      offsets.push_back(db::CreateCollection(fbb, name, data, index_field, index));
    }
  }
  flatbuffers::Offset<flatbuffers::String> version;
  if (game_version) version = fbb.CreateString(*game_version);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<db::Collection>>> vec;
  if (collections) vec = fbb.CreateVector(offsets);
  db::DatabaseBuilder root(fbb);
  root.add_generation(generation);
  if (game_version) root.add_game_version(version);
  if (collections) root.add_collections(vec);
  db::FinishDatabaseBuffer(fbb, root.Finish());
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// The 24-byte control block.
inline std::vector<std::uint8_t> control_block(std::uint64_t generation,
                                               std::string_view magic = "QVECTL01",
                                               std::uint32_t version = 1) {
  std::vector<std::uint8_t> block(24, 0);
  std::memcpy(block.data(), magic.data(), std::min<std::size_t>(magic.size(), 8));
  std::memcpy(block.data() + 8, &version, 4);
  std::memcpy(block.data() + 16, &generation, 8);
  return block;
}

// Creates (or replaces) segment `name` holding exactly `bytes`. Returns 0 or an errno.
inline int write_segment(const std::string& name, const std::vector<std::uint8_t>& bytes,
                         mode_t mode = 0644) {
  ::shm_unlink(name.c_str());
  const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
  if (fd < 0) return errno;
  int err = 0;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    err = errno;
  } else if (!bytes.empty()) {
    void* p = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      err = errno;
    } else {
      std::memcpy(p, bytes.data(), bytes.size());
      ::munmap(p, bytes.size());
    }
  }
  // The mode is applied here as well: shm_open honours the umask, a 0444 segment must not.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  ::close(fd);
  if (err != 0) ::shm_unlink(name.c_str());
  return err;
}

inline int remove_segment(const std::string& name) {
  return ::shm_unlink(name.c_str()) == 0 ? 0 : errno;
}

// Publishes `generation` in an existing control segment with one aligned 8-byte store.
inline int store_generation(const std::string& control_name, std::uint64_t generation) {
  const int fd = ::shm_open(control_name.c_str(), O_RDWR, 0);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 24) {  // mapping past the end would fault
    ::close(fd);
    return EINVAL;
  }
  void* p = ::mmap(nullptr, 24, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int err = p == MAP_FAILED ? errno : 0;
  ::close(fd);
  if (err != 0) return err;
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(p) + 16), generation,
                   __ATOMIC_RELEASE);
  ::munmap(p, 24);
  return 0;
}

}  // namespace quvo::producer
