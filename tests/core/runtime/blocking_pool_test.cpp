// The blocking pool: threads on demand up to the cap, retired when idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
