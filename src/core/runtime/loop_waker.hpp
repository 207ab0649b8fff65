// Hands finished work from runtime threads to one foreign event loop without touching that
// loop's language runtime: completions are batched under a mutex and the loop is woken
// through an eventfd only when the batch goes from empty to non-empty.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.hpp"

namespace quvo::rt {

// What a finished piece of work leaves for the loop; the loop side knows the concrete type.
class CompletionPayload {
 public:
  virtual ~CompletionPayload() = default;
};

struct Completion {
  std::uint64_t ticket = 0;
  std::unique_ptr<CompletionPayload> payload;
};

class LoopWaker {
 public:
  // Errors: SystemFailed when no eventfd can be made.
  static Result<std::shared_ptr<LoopWaker>> create();
  ~LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // The descriptor the loop watches for readability.
  int fd() const noexcept { return fd_; }

  // Any thread. Dropped silently once the waker is closed.
  void complete(std::uint64_t ticket, std::unique_ptr<CompletionPayload> payload);

  // Loop thread, when fd() is readable: everything completed so far, in completion order.
  std::vector<Completion> take();

  // Loop thread: spins for at most `limit` until something has completed. For work known to
  // take microseconds on a thread that is awake, this is cheaper than letting the loop sleep
  // and be woken: on a virtual machine the wake-up costs several times the work.
  bool wait_briefly(std::chrono::nanoseconds limit) const noexcept;

  // The loop is gone: later completions are discarded on the thread that makes them.
  void close();

 private:
  explicit LoopWaker(int fd) : fd_(fd) {}

  int fd_;
  std::mutex mutex_;
  std::vector<Completion> batch_;
  bool signalled_ = false;
  std::atomic<bool> filled_{false};  // batch_ holds something; read without the mutex
  bool closed_ = false;
};

}  // namespace quvo::rt
