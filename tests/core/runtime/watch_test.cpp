// The watched flag behind shutdown: set only while observed, observers woken.
#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/watch.hpp"
#include "support/run_co.hpp"

namespace {

using namespace quvo::testing;

// A set made before any observer exists is refused and leaves false; the delayed set from another
// thread completes the observer's changed() with true, and the value stays after the observer is
// gone.
TEST(WatchedFlag, SetOnlyWhileObservedAndObserversWake) {
  asio::io_context io;
  auto flag = quvo::rt::WatchedFlag::make();
  EXPECT_FALSE(flag->set_if_observed(true));
  EXPECT_FALSE(flag->value());
  auto obs = flag->observe();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    flag->set_if_observed(true);
  });
  bool v = run_co(io, obs->changed());
  t.join();
  EXPECT_TRUE(v);
  obs.reset();
  EXPECT_EQ(flag->observer_count(), 0u);
  EXPECT_TRUE(flag->value());
}

}  // namespace
