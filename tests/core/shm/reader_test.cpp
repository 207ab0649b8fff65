// Snapshot acquisition against real segments: control block checks, caching per generation,
// generation switches, retries, control refresh, names the OS refuses, read-only segments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/shm/document.hpp"
#include "core/shm/query.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::Segments;
using testing::document_with;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // The time point sits behind a shared pointer so every clock handed out by clock() sees each
  // advance(). It starts an hour after the epoch, which leaves room for the one-hour step back in
  // ControlIsReopenedOnlyAfterFiveSeconds.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  ShmReader::Clock clock() const {
    auto n = now;
    // The lambda captures the shared pointer by value, so the reader's clock keeps the time point
    // alive even if this FakeClock goes first.
    return [n] { return *n; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

// Makes one acquisition and expects it to fail. An unexpected success is recorded as a test
// failure and yields an empty string, so the following EXPECT_EQ fails as well.
std::string error_of(ShmReader& reader) {
  auto r = reader.acquire_snapshot();
  EXPECT_FALSE(r.ok());
  return r ? std::string() : r.error().message();
}

const std::vector<std::uint8_t>& small_document() {
  // Built once on first use and shared by reference; tests that need it unchanged copy it before
  // editing.
  static const auto doc = document_with("buildings", R"([{"id":1,"name":"Keep"}])", "id");
  return doc;
}

TEST(ShmReader, MissingControlReportsTheOsError) {
  Segments s;
  ShmReader reader(s.name());
  EXPECT_EQ(error_of(reader), "failed to open SHM control '" + s.control() +
                                  "': Opening the shared memory failed, os error 2");
  // control_opens counts only successful opens, so a failed open leaves it at zero.
  EXPECT_EQ(reader.stats().control_opens, 0u);
}

TEST(ShmReader, NamesTheOsRefusesFailLikeAnyOpen) {
  // A NUL must not silently open the segment named by the part before it.
  Segments s;
  s.write_control(1);
  // The embedded NUL stays in the reported name, followed by the "_control" suffix. This shows
  // that the whole string reached the OS rather than the prefix before the NUL.
  const std::string with_nul = s.name() + std::string(1, '\0') + "x";
  ShmReader nul_reader(with_nul);
  EXPECT_EQ(error_of(nul_reader), "failed to open SHM control '" + with_nul +
                                      "_control': Opening the shared memory failed, os error 22");
  // A 300-character name is refused by the OS for its length, and the error takes the same path as
  // any other failed open.
  ShmReader long_reader(std::string(300, 'n'));
  EXPECT_EQ(error_of(long_reader), "failed to open SHM control '" + std::string(300, 'n') +
                                       "_control': Opening the shared memory failed, os error 36");
}

struct ControlCase {
  const char* label;
  std::vector<std::uint8_t> block;
  // Only the first "{}" is replaced, in IsCheckedWhenOpened.
  std::string expected;  // "{}" stands for the control segment's name
};

class ControlBlock : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlBlock, IsCheckedWhenOpened) {
  Segments s;
  s.write(s.control(), GetParam().block);
  ShmReader reader(s.name());
  std::string expected = GetParam().expected;
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, s.control());
  EXPECT_EQ(error_of(reader), expected);
  // Getting the identical message twice shows that a rejected control block is not cached. The
  // second call opens and checks it again.
  EXPECT_EQ(error_of(reader), expected);  // and again: nothing was stored
}

// Cuts a valid generation-1 control block down to n bytes. Both 16 and 0 bytes are rejected as too
// small, so a valid block is longer than 16 bytes.
std::vector<std::uint8_t> truncated_control(std::size_t n) {
  auto b = producer::control_block(1);
  b.resize(n);
  return b;
}

// Generation 0 in an otherwise valid block means nothing has been published yet. The third
// argument to control_block is the version, and the reader accepts only 1. The lambda names each
// instance after its label.
INSTANTIATE_TEST_SUITE_P(
    Faults, ControlBlock,
    ::testing::Values(
        ControlCase{"Sixteen", truncated_control(16), "SHM control '{}' is too small"},
        ControlCase{"Empty", truncated_control(0), "SHM control '{}' is too small"},
        ControlCase{"Magic", producer::control_block(1, "QVECTL02"), "SHM control '{}' has invalid magic"},
        ControlCase{"Version", producer::control_block(1, "QVECTL01", 2),
                    "unsupported SHM control version 2; expected 1"},
        ControlCase{"Unpublished", producer::control_block(0),
                    "shared-memory database has not been published yet"}),
    [](const auto& info) { return info.param.label; });

// Two acquisitions of one generation return the same snapshot object. Each counter ends at 1: one
// control open, one data open and one verification.
TEST(ShmReader, VerifiesOncePerGeneration) {
  Segments s;
  s.publish(7, small_document());
  ShmReader reader(s.name());
  auto a = reader.acquire_snapshot();
  auto b = reader.acquire_snapshot();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->generation(), 7u);
  EXPECT_EQ(reader.stats().data_open_attempts, 1u);
  EXPECT_EQ(reader.stats().verifications, 1u);
  EXPECT_EQ(reader.stats().control_opens, 1u);
}

// The old snapshot keeps its own mapping, so its bytes stay readable after the data segment is
// removed. Each generation is verified once, giving 2 verifications in all.
TEST(ShmReader, GenerationSwitchKeepsTheOldMappingForItsHolder) {
  Segments s;
  s.publish(1, document_with("buildings", R"([{"id":1,"name":"Old"}])", "id", 1));
  ShmReader reader(s.name());
  auto old_snap = reader.acquire_snapshot();
  ASSERT_TRUE(old_snap.ok());

  s.publish(2, document_with("buildings", R"([{"id":1,"name":"New"}])", "id", 2));
  s.remove(s.data(1));
  auto new_snap = reader.acquire_snapshot();
  ASSERT_TRUE(new_snap.ok());
  EXPECT_EQ((*new_snap)->generation(), 2u);

  // The operation that started on generation 1 still reads generation 1's bytes.
  auto old_rec = find_by_id(**old_snap, "buildings", 1);
  auto new_rec = find_by_id(**new_snap, "buildings", 1);
  ASSERT_TRUE(old_rec.ok() && new_rec.ok());
  EXPECT_EQ((*old_rec)->as_object().find("name")->as_string(), "Old");
  EXPECT_EQ((*new_rec)->as_object().find("name")->as_string(), "New");
  EXPECT_EQ(reader.stats().verifications, 2u);
}

// The control block points at generation 5, which was never written. The reader tries to open the
// data segment 4 times and then asks the caller to retry.
TEST(ShmReader, MissingDataSegmentFailsAfterFourOpens) {
  Segments s;
  s.write_control(5);
  ShmReader reader(s.name());
  EXPECT_EQ(error_of(reader), "database refreshed repeatedly while opening SHM; retry");
  EXPECT_EQ(reader.stats().data_open_attempts, 4u);
}

// The first acquisition costs 1 data open and the failed switch to generation 4 costs 4 more, for
// 5 in total. The cached generation-3 snapshot is served instead of an error, and generation()
// reports 3 as well.
TEST(ShmReader, MissingDataSegmentServesTheCachedSnapshot) {
  Segments s;
  s.publish(3, small_document());
  ShmReader reader(s.name());
  ASSERT_TRUE(reader.acquire_snapshot().ok());
  s.set_generation(4);  // never written
  auto snap = reader.acquire_snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)->generation(), 3u);
  EXPECT_EQ(reader.stats().data_open_attempts, 5u);
  auto g = generation(reader);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, 3u);
}

TEST(ShmReader, ControlIsReopenedOnlyAfterFiveSeconds) {
  Segments s;
  s.publish(1, small_document());
  // Generation 2's data segment exists beforehand, so the switch succeeds as soon as the new
  // control block is read.
  s.write(s.data(2), small_document());
  FakeClock clock;
  ShmReader reader(s.name(), clock.clock());
  ASSERT_EQ((*reader.acquire_snapshot())->generation(), 1u);

  // A restarted producer re-creates the control segment: the old mapping still says 1.
  s.write_control(2);
  // At 4999 ms the old control mapping is still used. The extra 1 ms reaches exactly 5000 ms,
  // which triggers a reopen and the switch to generation 2.
  clock.advance(4999ms);
  EXPECT_EQ((*reader.acquire_snapshot())->generation(), 1u);
  clock.advance(1ms);
  EXPECT_EQ((*reader.acquire_snapshot())->generation(), 2u);
  EXPECT_EQ(reader.stats().control_opens, 2u);

  // A clock reading earlier than the last open keeps the mapping.
  clock.advance(-1h);
  EXPECT_TRUE(reader.acquire_snapshot().ok());
  EXPECT_EQ(reader.stats().control_opens, 2u);
}

TEST(ShmReader, FailedReopenIsSilentAndRetriedNextCall) {
  Segments s;
  s.publish(1, small_document());
  FakeClock clock;
  ShmReader reader(s.name(), clock.clock());
  ASSERT_TRUE(reader.acquire_snapshot().ok());

  // With the control segment gone, the reopen due after 6 s fails. The cached generation-1
  // snapshot is served without an error, and control_opens stays at 1.
  s.remove(s.control());
  clock.advance(6s);
  auto snap = reader.acquire_snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)->generation(), 1u);
  EXPECT_EQ(reader.stats().control_opens, 1u);

  s.write(s.data(9), small_document());
  s.write_control(9);
  // After a failed reopen, the next call tries again straight away instead of waiting another five
  // seconds.
  EXPECT_EQ((*reader.acquire_snapshot())->generation(), 9u);  // no further wait needed
  EXPECT_EQ(reader.stats().control_opens, 2u);
}

// The snapshot is cached by generation number alone. New content written under the same number is
// not read, so collection "a" is still seen.
TEST(ShmReader, ReusedGenerationNumberIsNotNoticed) {
  Segments s;
  s.publish(4, document_with("a", "[1]"));
  ShmReader reader(s.name());
  auto first = reader.acquire_snapshot();
  ASSERT_TRUE(first.ok());
  s.write(s.data(4), document_with("b", "[2]"));
  auto second = reader.acquire_snapshot();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(*collection_names(**second), std::vector<std::string>{"a"});
}

TEST(ShmReader, ReadOnlySegmentsOpen) {
  Segments s;
  // Mode 0444 makes both segments read-only, so the reader must open and map them without write
  // access.
  s.write(s.data(1), small_document(), 0444);
  s.write(s.control(), producer::control_block(1), 0444);
  ShmReader reader(s.name());
  auto snap = reader.acquire_snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(*collection_names(**snap), std::vector<std::string>{"buildings"});
}

struct DataCase {
  const char* label;
  std::vector<std::uint8_t> bytes;
  std::string expected_prefix;  // "{}" stands for the data segment's name
};

class DataSegment : public ::testing::TestWithParam<DataCase> {};

// After a bad data segment is refused, pointing the control block back at generation 1 returns the
// very same cached snapshot object.
TEST_P(DataSegment, IsRefusedAndLeavesTheCacheAlone) {
  Segments s;
  s.publish(1, small_document());
  ShmReader reader(s.name());
  auto good = reader.acquire_snapshot();
  ASSERT_TRUE(good.ok());

  s.write(s.data(2), GetParam().bytes);
  s.set_generation(2);
  std::string expected = GetParam().expected_prefix;
  expected.replace(expected.find("{}"), 2, s.data(2));
  const std::string err = error_of(reader);
  // Only the prefix is compared, because FlatBuffer verification errors add detail after ": ".
  EXPECT_EQ(err.substr(0, expected.size()), expected) << err;

  s.set_generation(1);
  auto again = reader.acquire_snapshot();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), good->get());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A FlatBuffer begins with its 32-bit root offset. Overwriting it with a value near 2^31 sends the
// root far past the end of the buffer.
std::vector<std::uint8_t> corrupted_root_offset() {
  auto doc = small_document();
  const std::uint32_t huge = 0x7ffffff0;
  std::memcpy(doc.data(), &huge, 4);
  return doc;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DataSegment,
    ::testing::Values(
        DataCase{"Empty", {}, "SHM '{}' is too small"},
        DataCase{"SevenBytes", bytes_of("\x08\0\0\0QVD"), "SHM '{}' is too small"},
        DataCase{"Identifier", bytes_of(std::string("\x08\0\0\0XXXX", 8) + std::string(16, '\0')),
                 "SHM '{}' is not a QVDB FlatBuffer"},
        DataCase{"RootOffset", corrupted_root_offset(), "invalid FlatBuffer in SHM '{}': "},
        DataCase{"Truncated",
                 std::vector<std::uint8_t>(small_document().begin(), small_document().begin() + 24),
                 "invalid FlatBuffer in SHM '{}': "}),
    [](const auto& info) { return info.param.label; });

TEST(ShmReader, QueriesStayConsistentWhileGenerationsChange) {
  // Readers on several threads while the producer publishes and removes generations: every
  // query must succeed and read only the generation its snapshot names.
  Segments s;
  // Both records carry the document's generation in "gen". A row that disagrees with its
  // snapshot's generation() shows bytes from another generation.
  auto doc = [](std::uint64_t g) {
    const std::string rec = R"({"id":1,"gen":)" + std::to_string(g) + "}";
    return document_with("c", "[" + rec + "," + rec + "]", "id", g);
  };
  s.publish(1, doc(1));
  ShmReader reader(s.name());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      QueryRequest q;
      q.collection = "c";
      q.return_field = "gen";
      while (!stop.load()) {
        auto snap = reader.acquire_snapshot();
        if (!snap) { ++failures; continue; }
        auto rows = run_query(**snap, q);
        const json::Value expected(static_cast<std::uint64_t>((*snap)->generation()));
        if (!rows || rows->size() != 2 || (*rows)[0] != expected || (*rows)[1] != expected) ++failures;
        ++reads;
      }
    });
  }
  // Publishes generations 2 to 40, 2 ms apart, removing the previous data segment each time while
  // the threads still hold snapshots of it.
  for (std::uint64_t g = 2; g <= 40; ++g) {
    s.publish(g, doc(g));
    s.remove(s.data(g - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // set_generation writes into the existing control block, so the final acquisition sees 40
  // without any reopen delay.
  EXPECT_EQ((*reader.acquire_snapshot())->generation(), 40u);
}

// reader_for hands out one shared reader per name and a different one for a different name. After
// two acquisitions through the same reader there is still only 1 data open.
TEST(ShmRegistry, SharesOneReaderPerName) {
  Segments s;
  s.publish(1, small_document());
  auto a = reader_for(s.name());
  auto b = reader_for(s.name());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(reader_for(s.name() + "x").get(), a.get());
  ASSERT_TRUE(a->acquire_snapshot().ok());
  ASSERT_TRUE(b->acquire_snapshot().ok());
  EXPECT_EQ(b->stats().data_open_attempts, 1u);
}

}  // namespace
}  // namespace quvo::shm
