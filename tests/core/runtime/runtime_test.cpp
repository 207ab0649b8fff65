// The runtime's end at process exit: its workers gone, thread-local clean-ups included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/post.hpp>

#include "core/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using quvo::rt::Runtime;
using quvo::rt::RuntimeConfig;

std::atomic<int> g_thread_ends{0};

// Counts a thread's end when its thread-local clean-ups run, as a library's would.
struct EndOfThread {
  bool armed = false;
  ~EndOfThread() {
    if (armed) g_thread_ends.fetch_add(1);
  }
};
thread_local EndOfThread t_end;

std::unique_ptr<Runtime> runtime_of(std::size_t workers) {
  RuntimeConfig config;
  config.worker_threads = workers;
  auto built = Runtime::build(config);
  EXPECT_TRUE(built);
  return std::move(*built);
}

// Every worker has run its thread-local clean-ups by the time stop_and_join returns: none may
// run them beside the process's own teardown.
TEST(Runtime, StopAndJoinReturnsOnceEveryWorkerHasEnded) {
  auto rt = runtime_of(2);
  g_thread_ends = 0;
  std::atomic<int> armed{0};
  for (int i = 0; i < 50 && armed.load() < 2; ++i) {
    // Arm each worker's clean-up: posts land on either worker, so post until both did.
    std::promise<void> ran;
    boost::asio::post(rt->io(), [&] {
      if (!t_end.armed) {
        t_end.armed = true;
        armed.fetch_add(1);
      }
      std::this_thread::sleep_for(1ms);  // keep this worker busy so the other takes the next
      ran.set_value();
    });
    boost::asio::post(rt->io(), [&] {
      if (!t_end.armed) {
        t_end.armed = true;
        armed.fetch_add(1);
      }
    });
    ran.get_future().wait();
  }
  ASSERT_EQ(armed.load(), 2);
  EXPECT_TRUE(rt->stop_and_join(10s));
  EXPECT_EQ(g_thread_ends.load(), 2);
}

// A worker held up in a handler does not hold up the exit beyond the limit, nor can a worker
// wait for itself.
TEST(Runtime, StopAndJoinGivesUpOnAWorkerThatDoesNotEnd) {
  auto rt = runtime_of(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> from_worker;
  boost::asio::post(rt->io(), [&, released] {
    from_worker.set_value(rt->stop_and_join(10s));
    released.wait();
  });
  EXPECT_FALSE(from_worker.get_future().get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->stop_and_join(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  release.set_value();
  EXPECT_TRUE(rt->stop_and_join(10s));
}

}  // namespace
