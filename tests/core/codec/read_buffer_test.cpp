// The transports' read buffer: its growth and compaction rules, and that the live bytes survive
// every move of the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/read_buffer.hpp"

namespace {

using namespace quvo::codec;

std::string live(ReadBuffer& b) { return std::string(b.data(), b.size()); }

void fill(ReadBuffer& b, const std::string& bytes) {
  auto space = b.space();
  ASSERT_LE(bytes.size(), space.size());
  bytes.copy(static_cast<char*>(space.data()), bytes.size());
  b.commit(bytes.size());
}

TEST(ReadBuffer, StartsWithWhatCameBeforeIt) {
  ReadBuffer b(4096, "early");
  EXPECT_EQ(live(b), "early");
  EXPECT_EQ(b.capacity(), 4096u);
  ReadBuffer big(4, "longer than four");
  EXPECT_EQ(live(big), "longer than four");
  EXPECT_EQ(big.capacity(), 16u);
}

TEST(ReadBuffer, EveryReadGetsTheMinimumRoom) {
  ReadBuffer b(kReadBufferStep);
  fill(b, std::string(kReadBufferStep - kReadMinSpare + 1, 'a'));
  b.consume(kReadBufferStep / 2);  // the tail lacks room, the block does not: compacted
  b.make_room();
  EXPECT_EQ(b.capacity(), kReadBufferStep);
  EXPECT_GE(b.space().size(), kReadMinSpare);
  EXPECT_EQ(live(b), std::string(kReadBufferStep / 2 - kReadMinSpare + 1, 'a'));
  fill(b, std::string(b.space().size() - 1, 'b'));  // now the block lacks room: grown a step
  const std::size_t held = b.size();
  b.make_room();
  EXPECT_EQ(b.capacity(), held + kReadBufferStep);
  EXPECT_EQ(b.size(), held);
}

TEST(ReadBuffer, AnnouncedItemGetsRoomAsItsBytesArrive) {
  ReadBuffer b(kReadBufferStep);
  const std::uint64_t announced = 64u << 20;
  b.make_room(announced);  // nothing has arrived: the announcement alone takes nothing
  EXPECT_EQ(b.capacity(), kReadBufferStep);
  fill(b, std::string(kReadBufferStep / 2, 'x'));
  b.make_room(announced);  // half full: room doubles
  EXPECT_EQ(b.capacity(), 2 * kReadBufferStep);
  fill(b, std::string(b.space().size(), 'x'));
  b.make_room(announced);  // full: doubles again
  EXPECT_EQ(b.capacity(), 4 * kReadBufferStep);
  fill(b, std::string(b.space().size(), 'x'));
  b.make_room(4 * kReadBufferStep + 100);  // the item is nearly whole: a step more, not double
  EXPECT_EQ(b.capacity(), 5 * kReadBufferStep);
}

TEST(ReadBuffer, UnannouncedItemDoublesTheBlockUpToTheLimit) {
  const std::size_t limit = 20 * kReadBufferStep;
  ReadBuffer b(kReadBufferStep);
  std::size_t copied = 0;  // bytes moved by growth: linear in the item's length
  std::vector<std::size_t> capacities;
  while (b.size() < 19 * kReadBufferStep) {
    const std::size_t before = b.capacity();
    b.make_room_doubling(limit);
    if (b.capacity() != before) {
      copied += b.size();
      capacities.push_back(b.capacity());
    }
    ASSERT_GE(b.space().size(), kReadMinSpare);
    fill(b, std::string(b.space().size(), 'x'));
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{2 * kReadBufferStep, 4 * kReadBufferStep,
                                                  8 * kReadBufferStep, 16 * kReadBufferStep, limit}));
  EXPECT_LE(copied, 2 * b.size());
  // At the limit the block still grows by what the next read needs, no more.
  fill(b, std::string(b.space().size(), 'x'));
  b.make_room_doubling(limit);
  EXPECT_EQ(b.capacity(), b.size() + kReadMinSpare);
}

TEST(ReadBuffer, UnannouncedItemMovesToTheFrontWhenTheTailLacksRoom) {
  ReadBuffer b(kReadBufferStep);
  fill(b, std::string(kReadBufferStep - 100, 'x'));
  b.consume(kReadBufferStep - 110);
  b.make_room_doubling(1u << 30);
  EXPECT_EQ(b.capacity(), kReadBufferStep);
  EXPECT_EQ(live(b), std::string(10, 'x'));
  EXPECT_EQ(b.space().size(), kReadBufferStep - 10);
}

TEST(ReadBuffer, ItemThatWouldRunPastTheEndIsMovedToTheFront) {
  ReadBuffer b(kReadBufferStep);
  fill(b, std::string(kReadBufferStep - kReadMinSpare, 'x'));
  b.consume(kReadBufferStep - kReadMinSpare - 10);  // 10 bytes of an item of 20000 near the end
  b.make_room(20000);
  EXPECT_EQ(b.capacity(), kReadBufferStep);
  EXPECT_EQ(b.space().size(), kReadBufferStep - 10);
  EXPECT_EQ(live(b), std::string(10, 'x'));
}

TEST(ReadBuffer, EmptiedBufferStartsAgainAtTheFront) {
  ReadBuffer b(4096);
  fill(b, "abc");
  b.consume(3);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.space().size(), 4096u);
  fill(b, "defg");
  b.resize(8);  // shrinking keeps the live bytes
  EXPECT_EQ(b.capacity(), 8u);
  EXPECT_EQ(live(b), "defg");
}

}  // namespace
