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
        if (auto r = owner_->take(next_)) co_return std::move(*r);
        co_await notify_.pop();
      }
    }
    std::optional<Received> try_recv() { return owner_->take(next_); }
    // Completes once try_recv() has something to give. It takes nothing, so racing it against
    // other waits loses no value when it is cancelled.
    asio::awaitable<void> ready() {
      while (!owner_->available(next_)) co_await notify_.pop();
    }

   private:
    friend class Broadcast;
    Subscription(std::shared_ptr<Broadcast> owner, std::uint64_t next)
        : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<Broadcast> owner_;
    std::uint64_t next_;
    Queue<bool> notify_{1};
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
    for (Subscription* s : subs_) s->notify_.try_push(true);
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
