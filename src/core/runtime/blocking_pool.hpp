// A pool for blocking jobs (shared-memory queries) whose size is a cap, not a fixed count:
// threads start on demand up to the cap and retire after sitting idle; a job can share its work
// with the threads free at the moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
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

  // Runs `work` on the calling thread and on up to `helpers` threads of the pool that are free
  // now (idle, or startable within the cap); it never waits for a thread to free up, so a job
  // of the pool can call it with the pool at its cap and simply does the work alone. `work`
  // gets 0 on the calling thread and 1.. on helpers, and shares the work out itself (parts
  // taken in turn). Returns once every copy that started has returned; a helper that starts
  // later does nothing. An exception from any copy is rethrown here, after that.
  void share(std::size_t helpers, const std::function<void(std::size_t)>& work);

  std::size_t thread_count() const;

 private:
  // Queues a job only if a thread can take it at once; false otherwise.
  bool try_submit(Job job);
  // Starts a worker, letting go of the lock meanwhile; false when no thread can be had.
  bool start_thread(std::unique_lock<std::mutex>& lock);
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
