// Many deadlines behind one timer: order, removal, and earlier deadlines arriving later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/deadlines.hpp"

using namespace std::chrono_literals;
using quvo::rt::Deadlines;

// The io_context runs on its own thread for the whole test, so deadline callbacks fire there while
// the test thread waits.
class DeadlinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The guard is dropped and the context stopped so that run() returns before the join.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(DeadlinesTest, FiresInTimeOrderAndRemovedOnesNever) {
  auto d = Deadlines::make(io_.get_executor());
  std::mutex m;
  std::vector<int> fired;
  auto now = Deadlines::Clock::now();
  // Callbacks run on the io thread, so each one appends its number under the mutex.
  auto record = [&](int n) { return [&, n] { std::lock_guard l(m); fired.push_back(n); }; };
  d->add(now + 60ms, record(3));
  auto gone = d->add(now + 40ms, record(99));
  d->add(now + 20ms, record(1));  // earlier than all: re-arms the timer
  d->add(now + 40ms, record(2));
  // remove reports true only the first time; the id is gone once removed.
  EXPECT_TRUE(d->remove(gone));
  EXPECT_FALSE(d->remove(gone));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(m); return fired.size() == 3; }));
  std::lock_guard l(m);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d->pending(), 0u);
}

TEST_F(DeadlinesTest, ManyThreadsAddAndRemove) {
  auto d = Deadlines::make(io_.get_executor());
  std::atomic<int> fired{0}, removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto id = d->add(Deadlines::Clock::now() + 5ms, [&] { ++fired; });
        // A 5 ms deadline can fire before the remove, in which case remove fails and only fired
        // counts it.
        if (i % 2 == 0 && d->remove(id)) ++removed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every deadline either fired once or was removed before it could.
  ASSERT_TRUE(eventually([&] { return fired.load() + removed.load() == 4000; }));
  EXPECT_EQ(d->pending(), 0u);
}
