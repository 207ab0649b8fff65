// The one process-wide asynchronous runtime: Asio worker threads plus a capped blocking pool.
// Installed once through a once-only cell and never torn down while the process runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/deadlines.hpp"

namespace quvo::rt {

namespace asio = boost::asio;

// Upper bound on worker threads and on the blocking pool's cap: far beyond what a 2-to-4-core
// client needs, and low enough that an absurd request fails at once instead of starting threads
// until the machine has none left for other processes.
inline constexpr std::size_t kMaxRuntimeThreads = 1024;

struct RuntimeConfig {
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 512;
  std::string thread_name = "quvo-rt";
  // How long a worker keeps polling after its last piece of work before it sleeps.
  unsigned stay_awake_us = 50;
};

// InvalidArgument when either count is above kMaxRuntimeThreads.
Result<void> check_thread_counts(std::uint64_t worker_threads, std::uint64_t max_blocking_threads);

// Defaults of a runtime created on first use: one worker per available CPU, pool cap 512.
RuntimeConfig default_config();

class Runtime {
 public:
  // Errors: InvalidArgument for a count above kMaxRuntimeThreads (refused before any thread
  // starts); RuntimeFailed with the failure's text (a worker thread could not start).
  static Result<std::unique_ptr<Runtime>> build(const RuntimeConfig& config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking() noexcept { return *blocking_; }
  // Shared by every call with a time-out, so a deadline costs no timer of its own.
  const std::shared_ptr<Deadlines>& deadlines() noexcept { return deadlines_; }

  // Lets the worker threads leave their loops.
  void stop() noexcept;
  // Stops the workers and waits, at most `limit`, until each has left its loop and ended, so
  // that nothing runs while the process tears down. A thread that ends during the teardown
  // runs its thread-local clean-ups (OpenSSL's among them) beside the process-wide ones, and
  // both free the same state. Workers still busy after `limit` are left to the process's end.
  // Returns whether every worker ended.
  bool stop_and_join(std::chrono::milliseconds limit) noexcept;

  // Some worker is awake (working, or in its moment of staying awake after work): a piece of
  // work posted now starts within microseconds instead of after a thread wake-up.
  bool worker_awake() const noexcept { return awake_.load(std::memory_order_relaxed) > 0; }

 private:
  explicit Runtime(const RuntimeConfig& config);
  void work_loop();

  RuntimeConfig config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<BlockingPool> blocking_;
  std::shared_ptr<Deadlines> deadlines_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> awake_{0};
  std::mutex left_mutex_;
  std::condition_variable left_cv_;
  std::size_t left_ = 0;  // workers that have left their loops
};

// The once-only cell. `install` hands back the runtime it was given when the cell was
// already filled (the caller decides what to do with the unused one).
Runtime* current() noexcept;
std::unique_ptr<Runtime> install(std::unique_ptr<Runtime> runtime) noexcept;
// The installed runtime, building one from default_config() on first use.
Result<Runtime*> get_or_create();

// Names the calling thread (Linux keeps at most 15 characters).
void set_thread_name(const std::string& name) noexcept;

}  // namespace quvo::rt
