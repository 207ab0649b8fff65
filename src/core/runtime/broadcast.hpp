// A broadcast channel with a fixed number of slots and a byte budget: every subscriber sees
// every value published after it subscribed, unless it falls more than `capacity` values (or
// the budget's bytes) behind, in which case it is told how many it lost and continues with the
// oldest value still held for it. Values every subscriber has taken are let go at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
  // A value's bytes as the budget counts them.
  using Weigh = std::size_t (*)(const T&) noexcept;

  class Subscription {
   public:
    ~Subscription() { owner_->unsubscribe(this); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next value, a lag report, or Closed once the channel is closed.
    asio::awaitable<Received> recv() {
      for (;;) {
        waiting_.store(true);
        if (auto r = owner_->take(*this)) {
          waiting_.store(false, std::memory_order_relaxed);
          co_return std::move(*r);
        }
        co_await notify_.pop();
      }
    }
    std::optional<Received> try_recv() { return owner_->take(*this); }
    // Appends up to `max` values to `out` under one lock, stopping before one that would take
    // their bytes past `max_bytes`, and returns how many. A lag report or the channel's end is
    // never among them: the next try_recv() gives it.
    std::size_t try_recv_many(std::vector<T>& out, std::size_t max,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
      return owner_->take_many(*this, out, max, max_bytes);
    }
    // Completes once try_recv() may have something to give, or wake() was called. It takes
    // nothing, so a subscriber that waits for several things can wait here alone and look
    // at all of them when it wakes.
    asio::awaitable<void> ready() {
      waiting_.store(true);
      if (!owner_->available(*this)) co_await notify_.pop();
      waiting_.store(false, std::memory_order_relaxed);
    }
    // Ends a wait in ready() from any thread (or the next one, if none is under way).
    void wake() { notify_.try_push(true); }
    // Completes once this subscription has lost values to a lag (at once if it already has),
    // whether or not its reader is looking: for a watchdog beside a reader that may be stuck.
    asio::awaitable<void> fell_behind() { co_await lagged_.pop(); }

   private:
    friend class Broadcast;
    Subscription(std::shared_ptr<Broadcast> owner, std::uint64_t next)
        : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<Broadcast> owner_;
    // Under the owner's lock: the sequence number of the next value to take (never below the
    // ring's head), and the values skipped since the last lag report.
    std::uint64_t next_;
    std::uint64_t missed_ = 0;
    Queue<bool> notify_{1};
    Queue<bool> lagged_{1};
    // Set before a wait looks at the channel (under its lock), so a publisher that finds it
    // clear may skip the wake-up: the subscriber is busy and will look again by itself.
    std::atomic<bool> waiting_{false};
  };

  // `byte_budget`: the bytes (by `weigh`) a subscriber may be behind, not counting the value it
  // takes next, so that a single large value never counts as a lag by itself.
  static std::shared_ptr<Broadcast> make(std::size_t capacity,
                                         std::size_t byte_budget = std::numeric_limits<std::size_t>::max(),
                                         Weigh weigh = nullptr) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity, byte_budget, weigh));
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return subs_.size();
  }
  // Lock-free, for a publisher that skips building values nobody would see. A subscriber
  // arriving just after a false answer misses only values published before it subscribed.
  bool has_subscribers() const noexcept { return subscribed_.load(std::memory_order_relaxed) != 0; }
  // The bytes of the values held for subscribers that have not taken them yet.
  std::size_t held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_bytes_;
  }

  // Never waits; a subscriber too far behind loses its oldest values.
  void publish(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (subs_.empty()) {
      ++tail_;  // nobody can ever take it
      return;
    }
    const std::size_t weight = weigh_ ? weigh_(value) : 0;
    published_bytes_ += weight;
    held_bytes_ += weight;
    ring_.push_back(Slot{std::move(value), published_bytes_, weight});
    ++tail_;
    for (Subscription* s : subs_) {
      hold_within_limits(*s);
      if (s->waiting_.load()) s->notify_.try_push(true);
    }
    let_go_taken();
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
  struct Slot {
    T value;
    std::uint64_t end;  // the bytes published up to and including this value
    std::size_t weight;
  };

  Broadcast(std::size_t capacity, std::size_t byte_budget, Weigh weigh)
      : capacity_(capacity == 0 ? 1 : capacity), byte_budget_(byte_budget), weigh_(weigh) {}

  std::uint64_t head() const noexcept { return tail_ - ring_.size(); }  // sequence number of ring_.front()

  // Moves `s` past the values it is too far behind for, counting them as missed.
  void hold_within_limits(Subscription& s) {
    const std::uint64_t before = s.next_;
    for (;;) {
      const std::uint64_t behind = tail_ - s.next_;
      if (behind <= 1) break;
      const Slot& next = ring_[static_cast<std::size_t>(s.next_ - head())];
      if (behind <= capacity_ && published_bytes_ - next.end <= byte_budget_) break;
      ++s.next_;
    }
    if (s.next_ == before) return;
    s.missed_ += s.next_ - before;
    s.lagged_.try_push(true);
  }

  // Drops the values every subscriber has moved past.
  void let_go_taken() {
    std::uint64_t keep_from = tail_;
    for (const Subscription* s : subs_) keep_from = std::min(keep_from, s->next_);
    while (head() < keep_from) {
      held_bytes_ -= ring_.front().weight;
      ring_.pop_front();
    }
  }

  std::optional<Received> take(Subscription& s) {
    std::lock_guard lock(mutex_);
    if (s.missed_) return Received(Lagged{std::exchange(s.missed_, 0)});
    if (s.next_ < tail_) {
      const bool at_head = s.next_ == head();
      Received r(ring_[static_cast<std::size_t>(s.next_++ - head())].value);
      if (at_head) let_go_taken();
      return r;
    }
    if (closed_) return Received(Closed{});
    return std::nullopt;
  }
  std::size_t take_many(Subscription& s, std::vector<T>& out, std::size_t max, std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    if (s.missed_) return 0;
    const bool at_head = s.next_ == head();
    std::size_t n = 0;
    std::size_t bytes = 0;
    while (n < max && s.next_ < tail_) {
      const Slot& slot = ring_[static_cast<std::size_t>(s.next_ - head())];
      if (slot.weight > max_bytes - bytes) break;
      bytes += slot.weight;
      out.push_back(slot.value);
      ++s.next_;
      ++n;
    }
    if (at_head && n) let_go_taken();
    return n;
  }
  bool available(const Subscription& s) const {
    std::lock_guard lock(mutex_);
    return s.missed_ || s.next_ < tail_ || closed_;
  }
  void unsubscribe(Subscription* s) {
    std::lock_guard lock(mutex_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
    subscribed_.store(subs_.size(), std::memory_order_relaxed);
    let_go_taken();
  }

  const std::size_t capacity_;
  const std::size_t byte_budget_;
  const Weigh weigh_;
  mutable std::mutex mutex_;
  std::deque<Slot> ring_;  // from the oldest value some subscriber has not taken
  std::uint64_t tail_ = 0;  // sequence number the next published value gets
  std::uint64_t published_bytes_ = 0;
  std::size_t held_bytes_ = 0;
  bool closed_ = false;
  std::vector<Subscription*> subs_;
  std::atomic<std::size_t> subscribed_{0};  // subs_.size(), written under mutex_
};

}  // namespace quvo::rt
