#include "core/runtime/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "core/runtime/runtime.hpp"

namespace quvo::rt {

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name,
                           std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      thread_name_(std::move(thread_name)),
      idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  // Jobs hold references into their owners; wait for the threads rather than cut them off.
  exited_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return true;  // runs when a busy thread frees up
  ++threads_;
  lock.unlock();
  try {
    std::thread(&BlockingPool::worker_loop, this).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker_loop() {
  set_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke || (stopping_ && jobs_.empty())) break;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) exited_.notify_all();
}

}  // namespace quvo::rt
