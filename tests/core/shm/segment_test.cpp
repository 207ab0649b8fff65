// A producer that breaks its contract (shrinks, rewrites or writes into a published segment,
// truncates the control block) makes operations fail with what happened, never kills the
// process, and the next publish is served again. Each case runs in a child process, so a
// fault the guard misses fails the test instead of ending the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

#include "core/shm/document.hpp"
#include "core/shm/query.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::Segments;

// Enough records that the document spans many pages, so a truncation cuts through data the
// query still has to read.
std::vector<std::uint8_t> document(std::uint64_t generation) {
  std::string records = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i) records += ',';
    records += R"({"id":)" + std::to_string(i) + R"(,"gen":)" + std::to_string(generation) +
               R"(,"name":"building number )" + std::to_string(i) + R"("})";
  }
  records += "]";
  return testing::document_with("c", records, "id", generation);
}

int open_rw(const std::string& name, int flags = 0) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | flags, 0);
  EXPECT_GE(fd, 0) << name;
  return fd;
}

void truncate_to(const std::string& name, off_t size) {
  const int fd = open_rw(name);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A restarting producer reusing the name: O_TRUNC, then new content of the same size.
void rewrite(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const int fd = open_rw(name, O_TRUNC);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A write through the producer's own mapping: the file system keeps no trace of it.
void poke(const std::string& name, std::size_t offset, std::uint8_t byte) {
  const int fd = open_rw(name);
  void* p = ::mmap(nullptr, offset + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  static_cast<std::uint8_t*>(p)[offset] = byte;
  ::munmap(p, offset + 1);
  ::close(fd);
}

struct BreachCase {
  const char* label;
  std::function<void(Segments&)> breach;
  // The expected message with {} for the data segment's name; empty: any outcome but a crash.
  std::string message;
};

class ContractBreach : public ::testing::TestWithParam<BreachCase> {};

QueryRequest whole_scan() {
  QueryRequest q;
  q.collection = "c";
  q.where = *parse_where_clause(R"({"name":{"$contains":"number 4999"}})");
  return q;
}

void run_case(const BreachCase& c) {
  Segments s;
  s.publish(1, document(1));
  ShmReader reader(s.name());
  ASSERT_TRUE(run_query(reader, whole_scan()).ok());  // mapped, verified and cached

  c.breach(s);
  auto broken = run_query(reader, whole_scan());
  if (!c.message.empty()) {
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, s.data(1));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), expected);
  } else if (broken) {
    for (const auto& r : *broken) EXPECT_EQ(r.as_object().find("gen")->as_uint(), 1u);  // nothing invented
  }
  (void)find_by_id(reader, "c", 4999);
  (void)collections(reader);

  s.publish(2, document(2));
  auto healed = run_query(reader, whole_scan());
  ASSERT_TRUE(healed.ok()) << healed.error().message();
  ASSERT_EQ(healed->size(), 1u);
  EXPECT_EQ(healed->front().as_object().find("gen")->as_uint(), 2u);
  auto one = find_by_id(reader, "c", 17);
  ASSERT_TRUE(one.ok() && *one);
}

TEST_P(ContractBreach, FailsWithWhatHappenedAndRecovers) {
  EXPECT_EXIT(
      {
        run_case(GetParam());
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContractBreach,
    ::testing::Values(
        BreachCase{"TruncatedToZero", [](Segments& s) { truncate_to(s.data(1), 0); },
                   "SHM '{}' shrank while it was being read"},
        BreachCase{"TruncatedToHalf",
                   [](Segments& s) { truncate_to(s.data(1), static_cast<off_t>(document(1).size() / 2)); },
                   "SHM '{}' shrank while it was being read"},
        BreachCase{"RewrittenInPlace", [](Segments& s) { rewrite(s.data(1), document(3)); },
                   "SHM '{}' was rewritten after it was published"},
        BreachCase{"RewrittenWithJunk",
                   [](Segments& s) { rewrite(s.data(1), std::vector<std::uint8_t>(document(1).size(), 0xA5)); },
                   "SHM '{}' was rewritten after it was published"},
        BreachCase{"OneBytePokedAtOffset91", [](Segments& s) { poke(s.data(1), 91, 0x7F); }, ""},
        BreachCase{"RootOffsetSentAway", [](Segments& s) { poke(s.data(1), 3, 0x7F); }, ""},
        BreachCase{"ControlTruncated",
                   [](Segments& s) {
                     truncate_to(s.control(), 0);
                     // Truncated, then created afresh by a restarting producer.
                     s.remove(s.control());
                     s.write_control(1);
                   },
                   ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ContractBreach, RemovingAGenerationIsNoBreach) {
  // Removing a generation readers still hold is allowed at any time; it must not read as a
  // rewrite of the segment they keep reading.
  Segments s;
  s.publish(1, document(1));
  ShmReader reader(s.name());
  auto held = reader.acquire_snapshot();
  ASSERT_TRUE(held.ok());
  s.publish(2, document(2));
  s.remove(s.data(1));
  EXPECT_EQ((*held)->fault(), std::nullopt);
  auto rows = run_query(**held, whole_scan());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().as_object().find("gen")->as_uint(), 1u);
}

// 0 when a control block truncated under the reader is reported and its successor picked up.
// The segments go with `s` before the caller exits: exit() unwinds nothing.
int control_truncated_under_the_reader() {
  Segments s;
  s.publish(1, document(1));
  ShmReader reader(s.name());
  if (!reader.acquire_snapshot()) return 2;
  truncate_to(s.control(), 0);
  auto r = reader.acquire_snapshot();
  if (r || r.error().message() != "SHM control '" + s.control() + "' shrank while it was being read") return 3;
  // The producer creates its control block again: picked up at once, not after seconds.
  s.remove(s.control());
  s.write_control(1);
  return reader.acquire_snapshot() ? 0 : 4;
}

TEST(ContractBreach, ControlTruncatedUnderTheReaderIsReported) {
  EXPECT_EXIT(std::exit(control_truncated_under_the_reader()), ::testing::ExitedWithCode(0), "");
}

TEST(ContractBreach, WritesIntoTheVerifiedStructureNeverLeaveIt) {
  // Every byte of the document's tables and vectors overwritten after verification, as a
  // producer writing through its mapping would (which leaves no trace to notice): each read
  // stays inside the segment, whatever it finds.
  EXPECT_EXIT(
      {
        const auto original = document(1);
        auto bytes = original;
        const ShmSnapshot snap(Segment::borrow(bytes.data(), bytes.size()), 1, "db_1");
        const std::size_t skeleton = 160;  // the root, the collection table, vector headers
        std::size_t refused = 0;
        for (std::size_t at = 0; at < skeleton; ++at) {
          for (std::uint8_t v : {0x00, 0x7F, 0xFF}) {
            bytes = original;
            bytes[at] = v;
            (void)collection_names(snap);
            (void)game_version(snap);
            (void)find_by_id(snap, "c", 4999);
            auto r = run_query(snap, whole_scan());
            refused += !r.ok() && r.error().message() ==
                "SHM 'db_1' no longer verifies: it was written to after it was published";
          }
        }
        bytes = original;
        bytes[3] = 0x7F;  // the root offset, sent far outside
        auto r = run_query(snap, whole_scan());
        std::exit(refused > 0 && !r.ok() && r.error().message().find("no longer verifies") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quvo::shm
