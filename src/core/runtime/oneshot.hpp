// One-shot reply channel: a sender that delivers at most one value and a receiver that waits
// for it. Dropping the sender unsent wakes the receiver with "no value"; the sender can tell
// whether the receiver still exists (RPC waiters whose caller gave up are skipped).
// A one-shot made with a callback has no waiting side: the value (or nullopt for a dropped
// sender) goes straight to the callback, on the thread that sends or drops.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/queue.hpp"

namespace quvo::rt {

namespace detail {
template <class T>
struct OneShotState {
  // Only a waiting receiver needs a slot: a callback one-shot costs one allocation, and the
  // RPC path makes two of them per call.
  std::optional<Queue<T>> slot;
  std::atomic<bool> receiver_alive{true};
  std::function<void(std::optional<T>)> callback;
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
    auto s = std::move(s_);
    if (s->callback) {
      if (!receiver_alive_in(*s)) return false;
      s->callback(std::optional<T>(std::move(value)));
      return true;
    }
    bool ok = receiver_alive_in(*s) && s->slot->try_push(std::move(value));
    if (!ok) s->slot->close();
    return ok;  // a sent value stays in the slot for the receiver
  }

 private:
  static bool receiver_alive_in(detail::OneShotState<T>& s) {
    return s.receiver_alive.load(std::memory_order_acquire);
  }
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    if (s->callback) {
      if (receiver_alive_in(*s)) s->callback(std::nullopt);
    } else {
      s->slot->close();
    }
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
  // Only for a one-shot made without a callback.
  asio::awaitable<std::optional<T>> wait() { co_return co_await s_->slot->pop(); }
  std::optional<T> try_take() { return s_->slot->try_pop(); }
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
  s->slot.emplace(1);
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// The receiver of a callback one-shot only tells the sender whether anyone still cares.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(std::function<void(std::optional<T>)> callback) {
  auto s = std::make_shared<detail::OneShotState<T>>();
  s->callback = std::move(callback);
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quvo::rt
