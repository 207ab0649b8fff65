// Test fixtures for the shared-memory reader: uniquely named real segments that are always
// removed, shorthands for publishing documents built from JSON text, and single FlexBuffers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <flatbuffers/flexbuffers.h>

#include "core/json/reader.hpp"
#include "core/shm/reader.hpp"
#include "core/shm/flex.hpp"
#include "core/shm/segment.hpp"
#include "producer/db_writer.hpp"

namespace quvo::shm::testing {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(*v) : json::Value();
}

inline json::Array parse_records(std::string_view text) {
  auto v = parse_json(text);
  return v.is_array() ? std::move(v.as_array()) : json::Array{};
}

// Owns every segment a test creates under its unique base name and unlinks them at the end.
class Segments {
 public:
  Segments() {
    static std::atomic<int> counter{0};
    base_ = "quvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  }
  ~Segments() {
    for (const auto& n : created_) producer::remove_segment(n);
  }
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  const std::string& name() const { return base_; }
  std::string control() const { return control_segment_name(base_); }
  std::string data(std::uint64_t g) const { return data_segment_name(base_, g); }

  void write(const std::string& segment, const std::vector<std::uint8_t>& bytes, mode_t mode = 0644) {
    created_.insert(segment);
    ASSERT_EQ(producer::write_segment(segment, bytes, mode), 0) << segment;
  }
  void write_control(std::uint64_t generation, std::string_view magic = "QVECTL01",
                     std::uint32_t version = 1) {
    write(control(), producer::control_block(generation, magic, version));
  }
  void set_generation(std::uint64_t g) { ASSERT_EQ(producer::store_generation(control(), g), 0); }
  void remove(const std::string& segment) { producer::remove_segment(segment); }

  // Writes the data segment of `g` and points the control block at it.
  void publish(std::uint64_t g, const std::vector<std::uint8_t>& document) {
    write(data(g), document);
    if (!has_control_) {
      write_control(g);
      has_control_ = true;
    } else {
      set_generation(g);
    }
  }

 private:
  std::string base_;
  std::set<std::string> created_;
  bool has_control_ = false;
};

// Publishes each document to segments of its own and maps it, for tests that read documents
// through snapshots.
class DocumentLoader : public ::testing::Test {
 protected:
  SnapshotPtr load(const std::vector<std::uint8_t>& doc) {
    segments_.emplace_back(std::make_unique<Segments>());
    auto& s = *segments_.back();
    s.publish(1, doc);
    ShmReader reader(s.name());
    auto snap = reader.acquire_snapshot();
    EXPECT_TRUE(snap.ok()) << (snap ? "" : snap.error().message());
    return snap ? *snap : nullptr;
  }
  std::vector<std::unique_ptr<Segments>> segments_;
};

// One-collection documents from JSON record text.
inline std::vector<std::uint8_t> document_with(std::string_view collection, std::string_view records,
                                               std::optional<std::string> index_field = std::nullopt,
                                               std::uint64_t generation = 1) {
  std::vector<producer::CollectionInput> cs;
  cs.push_back(producer::collection(std::string(collection), parse_records(records), index_field));
  return producer::build_document(generation, "1.0", std::move(cs));
}

// A FlexBuffer held by the test with its root; stock() builds with the stock builder, ours()
// with the producer's writer.
struct Flex {
  std::vector<std::uint8_t> bytes;
  flex::Bytes view() const { return {bytes.data(), bytes.size()}; }
  flex::Ref root() const {
    auto r = flex::root(view());
    EXPECT_TRUE(r.ok());
    return r ? *r : flex::Ref{};
  }
};

inline Flex stock(const std::function<void(flexbuffers::Builder&)>& build) {
  flexbuffers::Builder b;
  build(b);
  b.Finish();
  return Flex{b.GetBuffer()};
}

inline Flex ours(std::string_view json_text) {
  return Flex{producer::FlexWriter::single(parse_json(json_text))};
}

}  // namespace quvo::shm::testing
