// The blocking pool: on-demand threads up to a cap, and work shared out among its free threads.
#include "core/runtime/blocking_pool.hpp"

#include <memory>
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

bool BlockingPool::start_thread(std::unique_lock<std::mutex>& lock) {
  ++threads_;
  lock.unlock();
  try {
    std::thread(&BlockingPool::worker_loop, this).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    return false;
  }
  lock.lock();
  return true;
}

bool BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return true;  // runs when a busy thread frees up
  if (!start_thread(lock) && threads_ == 0) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

bool BlockingPool::try_submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return false;
  jobs_.push_back(std::move(job));
  // Without a thread the job stays queued: if a thread ever takes it, it finds the work done.
  return start_thread(lock);
}

namespace {

// What the copies of one shared piece of work have in common. Helpers hold it, so one that
// starts after the caller has gone finds it closed instead of freed.
struct Sharing {
  std::mutex mutex;
  std::condition_variable done;
  const std::function<void(std::size_t)>* work = nullptr;
  bool closed = false;
  std::size_t running = 0;
  std::exception_ptr error;
};

}  // namespace

void BlockingPool::share(std::size_t helpers, const std::function<void(std::size_t)>& work) {
  auto sharing = std::make_shared<Sharing>();
  sharing->work = &work;
  for (std::size_t k = 1; k <= helpers; ++k) {
    const bool started = try_submit([sharing, k] {
      {
        std::lock_guard lock(sharing->mutex);
        if (sharing->closed) return;
        ++sharing->running;
      }
      std::exception_ptr error;
      try {
        (*sharing->work)(k);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(sharing->mutex);
      if (error && !sharing->error) sharing->error = error;
      if (--sharing->running == 0) sharing->done.notify_all();
    });
    if (!started) break;
  }
  std::exception_ptr error;
  try {
    work(0);
  } catch (...) {
    error = std::current_exception();
  }
  // Helpers still running read what `work` refers to: wait for them whatever happened here.
  std::unique_lock lock(sharing->mutex);
  sharing->closed = true;
  sharing->done.wait(lock, [&] { return sharing->running == 0; });
  if (!error) error = sharing->error;
  lock.unlock();
  if (error) std::rethrow_exception(error);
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
