// Hands finished work from runtime threads to one foreign event loop without touching that
// loop's language runtime: completions are batched under a mutex and the loop is woken
// through an eventfd only when the batch goes from empty to non-empty.
#pragma once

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

  // The loop is gone: later completions are discarded on the thread that makes them.
  void close();

 private:
  explicit LoopWaker(int fd) : fd_(fd) {}

  int fd_;
  std::mutex mutex_;
  std::vector<Completion> batch_;
  bool signalled_ = false;
  bool closed_ = false;
};

}  // namespace quvo::rt
