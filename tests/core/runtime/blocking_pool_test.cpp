// The blocking pool: threads on demand up to the cap, retired when idle, and work shared out
// among its free threads without ever waiting for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/runtime/blocking_pool.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, StartsThreadsOnDemandUpToCapAndRetires) {
  quvo::rt::BlockingPool pool(2, "quvo-test", 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&, gate_f] { gate_f.wait(); ++done; });
  EXPECT_LE(pool.thread_count(), 2u);
  gate.set_value();
  for (int i = 0; i < 500 && done < 5; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done, 5);
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A job of the pool shares work out as a scan does: parts taken in turn. A pool of one has no
// thread to spare, so the job does every part itself instead of waiting for a thread that can
// never come; a larger pool spreads the parts over at most its cap of threads.
TEST(BlockingPool, SharesWorkWithFreeThreadsWithinTheCap) {
  for (std::size_t cap : {1u, 3u}) {
    quvo::rt::BlockingPool pool(cap, "quvo-test", 50ms);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::size_t most_threads = 0;
    std::atomic<int> next{0}, done{0};
    std::promise<void> finished;
    pool.submit([&] {
      pool.share(8, [&](std::size_t) {
        for (int part; (part = next++) < 200; ++done) {
          std::this_thread::sleep_for(200us);
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
          most_threads = std::max(most_threads, pool.thread_count());
        }
      });
      finished.set_value();
    });
    if (finished.get_future().wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "shared work never finished with a cap of " << cap;
      std::abort();  // the job still refers to this frame
    }
    EXPECT_EQ(done, 200) << cap;
    EXPECT_LE(most_threads, cap);
    EXPECT_LE(threads.size(), cap);
    if (cap > 1) EXPECT_GT(threads.size(), 1u) << "no helper took a part";
  }
}

TEST(BlockingPool, SharedWorkRethrowsOnceEveryCopyIsDone) {
  quvo::rt::BlockingPool pool(2, "quvo-test", 50ms);
  std::atomic<bool> helper_started{false}, helper_done{false};
  auto work = [&](std::size_t k) {
    if (k == 0) {  // the caller stays until the helper runs, so it is the helper that throws
      for (int i = 0; i < 5000 && !helper_started; ++i) std::this_thread::sleep_for(1ms);
      return;
    }
    helper_started = true;
    std::this_thread::sleep_for(20ms);
    helper_done = true;
    throw std::runtime_error("helper failed");
  };
  try {
    pool.share(1, work);
    ADD_FAILURE() << "nothing was rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "helper failed");
    EXPECT_TRUE(helper_done);
  }
  EXPECT_THROW(pool.share(0, [](std::size_t) { throw std::logic_error("caller failed"); }), std::logic_error);
}

}  // namespace
