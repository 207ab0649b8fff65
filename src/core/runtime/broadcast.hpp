// A broadcast channel with a fixed number of slots: every subscriber sees every value
// published after it subscribed, unless it falls more than `capacity` values behind, in
// which case it is told how many it lost and continues with the oldest value still held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/runtime/queue.hpp"

namespace quvo::rt {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  using Received = std::variant<T, Lagged, Closed>;

  class Subscription {
   public:
    ~Subscription() { owner_->unsubscribe(this); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next value, a lag report, or Closed once the channel is closed.
    asio::awaitable<Received> recv() {
      for (;;) {
        waiting_.store(true);
        if (auto r = owner_->take(next_)) {
          waiting_.store(false, std::memory_order_relaxed);
          co_return std::move(*r);
        }
        co_await notify_.pop();
      }
    }
    std::optional<Received> try_recv() { return owner_->take(next_); }
    // Appends up to `max` values to `out` under one lock and returns how many. A lag report or
    // the channel's end is never among them: the next try_recv() gives it.
    std::size_t try_recv_many(std::vector<T>& out, std::size_t max) { return owner_->take_many(next_, out, max); }
    // Completes once try_recv() may have something to give, or wake() was called. It takes
    // nothing, so a subscriber that waits for several things can wait here alone and look
    // at all of them when it wakes.
    asio::awaitable<void> ready() {
      waiting_.store(true);
      if (!owner_->available(next_)) co_await notify_.pop();
      waiting_.store(false, std::memory_order_relaxed);
    }
    // Ends a wait in ready() from any thread (or the next one, if none is under way).
    void wake() { notify_.try_push(true); }

   private:
    friend class Broadcast;
    Subscription(std::shared_ptr<Broadcast> owner, std::uint64_t next)
        : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<Broadcast> owner_;
    std::uint64_t next_;
    Queue<bool> notify_{1};
    // Set before a wait looks at the channel (under its lock), so a publisher that finds it
    // clear may skip the wake-up: the subscriber is busy and will look again by itself.
    std::atomic<bool> waiting_{false};
  };

  static std::shared_ptr<Broadcast> make(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity));
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subs_.size();
  }
  // Lock-free, for a publisher that skips building values nobody would see. A subscriber
  // arriving just after a false answer misses only values published before it subscribed.
  bool has_subscribers() const noexcept { return subscribed_.load(std::memory_order_relaxed) != 0; }

  // Never waits; the oldest value falls out when all slots are taken.
  void publish(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ring_.push_back(std::move(value));
    ++tail_;
    if (ring_.size() > capacity_) ring_.pop_front();
    for (Subscription* s : subs_)
      if (s->waiting_.load()) s->notify_.try_push(true);
  }

  std::unique_ptr<Subscription> subscribe() {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Subscription> s(new Subscription(this->shared_from_this(), tail_));
    subs_.push_back(s.get());
    subscribed_.store(subs_.size(), std::memory_order_relaxed);
    return s;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Subscription* s : subs_) s->notify_.try_push(true);
  }

 private:
  explicit Broadcast(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<Received> take(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    std::uint64_t head = tail_ - ring_.size();  // sequence number of ring_.front()
    if (next < head) {
      Lagged lag{head - next};
      next = head;
      return Received(lag);
    }
    if (next < tail_) return Received(ring_[static_cast<std::size_t>(next++ - head)]);
    if (closed_) return Received(Closed{});
    return std::nullopt;
  }
  std::size_t take_many(std::uint64_t& next, std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    const std::uint64_t head = tail_ - ring_.size();
    if (next < head || next >= tail_) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, tail_ - next));
    const auto from = ring_.begin() + static_cast<std::ptrdiff_t>(next - head);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    next += n;
    return n;
  }
  bool available(std::uint64_t next) const {
    std::lock_guard lock(mutex_);
    return next < tail_ || closed_;
  }
  void unsubscribe(Subscription* s) {
    std::lock_guard lock(mutex_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
    subscribed_.store(subs_.size(), std::memory_order_relaxed);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> ring_;
  std::uint64_t tail_ = 0;  // sequence number the next published value gets
  bool closed_ = false;
  std::vector<Subscription*> subs_;
  std::atomic<std::size_t> subscribed_{0};  // subs_.size(), written under mutex_
};

}  // namespace quvo::rt
