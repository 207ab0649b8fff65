// A pool for blocking jobs (shared-memory queries) whose size is a cap, not a fixed count:
// threads start on demand up to the cap and retire after sitting idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace quvo::rt {

class BlockingPool {
 public:
  using Job = std::function<void()>;

  BlockingPool(std::size_t max_threads, std::string thread_name,
               std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; starts a thread when none is idle and the cap allows. Returns false only
  // when no thread could be started and none exists to run it later.
  bool submit(Job job);

  std::size_t thread_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::string thread_name_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quvo::rt
