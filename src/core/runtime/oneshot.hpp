// One-shot reply channel: a sender that delivers at most one value and a receiver that waits
// for it. Dropping the sender unsent wakes the receiver with "no value"; the sender can tell
// whether the receiver still exists (RPC waiters whose caller gave up are skipped).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/queue.hpp"

namespace quvo::rt {

namespace detail {
template <class T>
struct OneShotState {
  Queue<T> slot{1};
  std::atomic<bool> receiver_alive{true};
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) { release(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotSender() { release(); }

  bool receiver_alive() const noexcept {
    return s_ && s_->receiver_alive.load(std::memory_order_acquire);
  }
  // Delivers the value; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!s_) return false;
    bool ok = receiver_alive() && s_->slot.try_push(std::move(value));
    if (!ok) s_->slot.close();
    s_.reset();  // a sent value stays in the slot for the receiver
    return ok;
  }

 private:
  void release() {
    if (s_) s_->slot.close();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) { release(); s_ = std::move(o.s_); }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> wait() { co_return co_await s_->slot.pop(); }
  std::optional<T> try_take() { return s_->slot.try_pop(); }
  void reset() { release(); }

 private:
  void release() {
    if (s_) s_->receiver_alive.store(false, std::memory_order_release);
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quvo::rt
