// The loop waker: completions batched behind one eventfd wake-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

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

// A caller that waits briefly sees a completion made meanwhile on another thread, and takes it
// without the descriptor staying readable; with nothing coming it gives up on time.
TEST(LoopWaker, AWaitOfMomentsSeesWorkFinishedMeanwhile) {
  using namespace std::chrono_literals;
  auto waker = *quvo::rt::LoopWaker::create();
  EXPECT_FALSE(waker->wait_briefly(1ms));
  std::thread worker([&] {
    std::this_thread::sleep_for(1ms);
    waker->complete(7, nullptr);
  });
  EXPECT_TRUE(waker->wait_briefly(10s));
  worker.join();
  auto batch = waker->take();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].ticket, 7u);
  std::uint64_t count = 0;
  EXPECT_EQ(::read(waker->fd(), &count, sizeof count), -1);  // nothing left to wake the loop for
  EXPECT_FALSE(waker->wait_briefly(0ns));
}

}  // namespace
