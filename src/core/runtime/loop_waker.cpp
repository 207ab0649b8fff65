/*
 * Carries completions from runtime threads to the loop thread. complete() appends to a batch under
 * the mutex and writes the eventfd only for the first completion since the last take(). take()
 * drains the descriptor, then swaps the batch out and clears both flags. wait_briefly() spins on
 * the atomic flag without the mutex, and close() discards the batch and makes later completions
 * drop their payloads.
 */
#include "core/runtime/loop_waker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quvo::rt {

Result<std::shared_ptr<LoopWaker>> LoopWaker::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::SystemFailed, std::string("eventfd: ") + std::strerror(errno));
  return std::shared_ptr<LoopWaker>(new LoopWaker(fd));
}

LoopWaker::~LoopWaker() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopWaker::complete(std::uint64_t ticket, std::unique_ptr<CompletionPayload> payload) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // payload destroyed here, outside any foreign runtime
    batch_.push_back(Completion{ticket, std::move(payload)});
    filled_.store(true, std::memory_order_release);
    // Only the first completion after a take() writes, so three completions before the loop wakes
    // cost one system call.
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) {
    std::uint64_t one = 1;
    ssize_t n;
    do n = ::write(fd_, &one, sizeof one); while (n < 0 && errno == EINTR);
  }
}

std::vector<Completion> LoopWaker::take() {
  // Clear the descriptor before taking the batch: a completion that lands after the swap then
  // finds `signalled_` false and wakes the loop again, so none is stranded.
  std::uint64_t count;
  ssize_t n;
  // Reading an eventfd counter resets it to zero, so one read clears any number of earlier writes.
  do n = ::read(fd_, &count, sizeof count); while (n < 0 && errno == EINTR);
  std::vector<Completion> out;
  std::lock_guard lock(mutex_);
  out.swap(batch_);
  filled_.store(false, std::memory_order_relaxed);
  signalled_ = false;
  return out;
}

bool LoopWaker::wait_briefly(std::chrono::nanoseconds limit) const noexcept {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (filled_.load(std::memory_order_acquire)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void LoopWaker::close() {
  std::vector<Completion> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The discarded payloads are destroyed when `dropped` leaves scope, after the mutex is
    // released.
    dropped.swap(batch_);
  }
}

}  // namespace quvo::rt
