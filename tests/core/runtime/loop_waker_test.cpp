// The loop waker: completions batched behind one eventfd wake-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/runtime/loop_waker.hpp"

namespace {

TEST(LoopWaker, BatchesCompletionsBehindOneWakeup) {
  auto w = quvo::rt::LoopWaker::create();
  ASSERT_TRUE(w);
  auto waker = *w;
  for (int i = 0; i < 3; ++i) waker->complete(i, nullptr);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(waker->fd(), &count, sizeof count), (ssize_t)sizeof count);
  EXPECT_EQ(count, 1u);  // three completions, one wake-up
  auto batch = waker->take();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2].ticket, 2u);
  waker->complete(9, nullptr);
  EXPECT_EQ(waker->take().size(), 1u);
}

}  // namespace
