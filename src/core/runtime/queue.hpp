// Multi-producer queues with one logical consumer. Offers never wait (they fail when full),
// placed items wait in line for room without a waiting coroutine, pops wait for an item. A pop
// cancelled while waiting takes nothing. Closing ends every waiting pop and destroys buffered
// and placed items, so an item carrying an acknowledgement tells its sender it was never
// taken. Safe to use from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quvo::rt {

namespace asio = boost::asio;
using boost::system::error_code;

// Queue sizes above this are refused where a user chooses them.
inline constexpr std::size_t kMaxQueueCapacity = (std::size_t{1} << 61) - 1;

// A deque that holds no memory while empty: std::deque takes a map and a 512-byte block at
// construction and keeps one block when emptied, and a client holds several queues that are
// empty most of their lives.
template <class T>
class LazyDeque {
 public:
  bool empty() const noexcept { return !d_ || d_->empty(); }
  std::size_t size() const noexcept { return d_ ? d_->size() : 0; }
  T& front() { return d_->front(); }
  void pop_front() {
    d_->pop_front();
    if (d_->empty()) d_.reset();
  }
  void push_back(T item) { made().push_back(std::move(item)); }
  void push_front(T item) { made().push_front(std::move(item)); }
  void clear() noexcept { d_.reset(); }
  auto begin() { return made().begin(); }
  auto end() { return made().end(); }

 private:
  std::deque<T>& made() {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    return *d_;
  }
  std::unique_ptr<std::deque<T>> d_;
};

template <class T>
class Queue {
  using PopHandler = asio::any_completion_handler<void(error_code, std::optional<T>)>;

  struct PopWaiter {
    std::uint64_t id;
    PopHandler handler;
  };
  struct InLine {
    std::uint64_t id;
    T item;
  };

  struct State {
    std::mutex mutex;
    LazyDeque<T> items;
    std::list<PopWaiter> pops;
    std::list<InLine> placed;  // waiting for room, in the order of the calls
    std::size_t capacity;
    std::uint64_t next_id = 1;
    bool closed = false;
  };

  // Waiters are stored as handlers that post the real one to its own executor, so a producer
  // on another thread never runs the consumer's continuation itself.
  template <class Erased, class H>
  static Erased posting(H handler) {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    return Erased([ex, h = std::move(handler)](auto... args) mutable {
      asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    });
  }

 public:
  explicit Queue(std::size_t capacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { close(); }

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }
  bool is_open() const {
    std::lock_guard lock(s_->mutex);
    return !s_->closed;
  }

  // Non-waiting offer: false when the queue is full or closed (the item is then dropped).
  bool try_push(T item) { return offer(item); }

  // Puts back an item that was taken but could not be delivered, ahead of everything else
  // (a waiting consumer gets it at once). Capacity is not checked: the item held a place.
  void requeue_front(T item) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed || hand_to_waiting_pop(*s_, lock, item)) return;
    s_->items.push_front(std::move(item));
  }

  // Like try_push, but leaves `item` with the caller when it cannot be queued. An item never
  // overtakes those waiting for room: they were sent first.
  bool offer(T& item) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return false;
    if (hand_to_waiting_pop(*s_, lock, item)) return true;
    if (!s_->placed.empty() || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(item));
    return true;
  }

  // offer() for several items in order, under one lock: a producer with a burst wakes a
  // waiting pop once and meets the consumer on the lock once. Queues the longest prefix that
  // fits and returns its length; the rest stay with the caller.
  std::size_t offer_many(std::vector<T>& items) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed || items.empty()) return 0;
    std::optional<PopHandler> waiting;  // a pop waits only while nothing is queued
    std::size_t n = 0;
    if (!s_->pops.empty()) {
      waiting.emplace(std::move(s_->pops.front().handler));
      s_->pops.pop_front();
      n = 1;
    }
    for (; n < items.size() && s_->placed.empty() && s_->items.size() < s_->capacity; ++n)
      s_->items.push_back(std::move(items[n]));
    lock.unlock();
    if (waiting) std::move(*waiting)(error_code{}, std::optional<T>(std::move(items[0])));
    return n;
  }

  enum class Placed { Queued, Waiting, Closed };
  // Queues `item` now or, when the queue is full, in line behind the items already waiting for
  // room, without a coroutine to wait: it goes in as room appears, in the order of the calls.
  // A waiting item is named by `ticket` for withdraw(); closing the queue drops it. Closed
  // leaves `item` with the caller.
  Placed place(T& item, std::uint64_t& ticket) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return Placed::Closed;
    if (hand_to_waiting_pop(*s_, lock, item)) return Placed::Queued;
    if (s_->placed.empty() && s_->items.size() < s_->capacity) {
      s_->items.push_back(std::move(item));
      return Placed::Queued;
    }
    ticket = s_->next_id++;
    s_->placed.push_back(InLine{ticket, std::move(item)});
    return Placed::Waiting;
  }

  // Takes a placed item out of the line; false when it already went in or was dropped.
  bool withdraw(std::uint64_t ticket) {
    std::optional<T> dropped;  // destroyed after the lock: that may run a callback
    std::unique_lock lock(s_->mutex);
    for (auto it = s_->placed.begin(); it != s_->placed.end(); ++it) {
      if (it->id != ticket) continue;
      dropped.emplace(std::move(it->item));
      s_->placed.erase(it);
      lock.unlock();
      return true;
    }
    return false;
  }

  // Takes an item if one is ready, without waiting.
  std::optional<T> try_pop() {
    std::unique_lock lock(s_->mutex);
    return take_locked(lock);
  }

  // Appends ready items to `out`, without waiting, until it holds `max`: a consumer draining a
  // backlog takes the lock once for all of them.
  void try_pop_many(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(s_->mutex);
    if (out.size() >= max || s_->items.empty()) return;
    out.reserve(out.size() + std::min(max - out.size(), s_->items.size()));
    while (out.size() < max && !s_->items.empty()) {
      out.push_back(std::move(s_->items.front()));
      s_->items.pop_front();
      if (!s_->placed.empty()) {
        s_->items.push_back(std::move(s_->placed.front().item));
        s_->placed.pop_front();
      }
    }
  }

  // requeue_front for items [from, end) of `items`, taken together: they go back in their
  // order, the first of them to a waiting pop if there is one.
  void requeue_front_many(std::vector<T>& items, std::size_t from) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed || from >= items.size()) return;
    for (std::size_t i = items.size(); i-- > from + 1;) s_->items.push_front(std::move(items[i]));
    if (!hand_to_waiting_pop(*s_, lock, items[from])) s_->items.push_front(std::move(items[from]));
  }

  // Waits for the next item; nullopt once the queue is closed.
  template <class Token = const asio::use_awaitable_t<>&>
  auto pop(Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          std::unique_lock lock(s->mutex);
          if (s->closed || !s->items.empty()) {
            auto got = take_locked(*s, lock);
            posting<PopHandler>(std::move(handler))(error_code{}, std::move(got));
            return;
          }
          std::uint64_t id = s->next_id++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          s->pops.push_back(PopWaiter{id, posting<PopHandler>(std::move(handler))});
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<State>(s), id](asio::cancellation_type) {
              auto s = w.lock();
              if (!s) return;
              std::unique_lock lock(s->mutex);
              for (auto it = s->pops.begin(); it != s->pops.end(); ++it) {
                if (it->id != id) continue;
                PopHandler h = std::move(it->handler);
                s->pops.erase(it);
                lock.unlock();
                std::move(h)(error_code(asio::error::operation_aborted), std::optional<T>());
                return;
              }
            });
          }
        },
        token);
  }

  void close() {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return;
    s_->closed = true;
    // Items leave through a vector: moving a deque out allocates a fresh one in its place, and
    // most queues (every one-shot) close empty. They die outside the lock, since destroying
    // one may run a callback.
    std::vector<T> items;
    if (!s_->items.empty()) {
      items.reserve(s_->items.size());
      for (auto& item : s_->items) items.push_back(std::move(item));
      s_->items.clear();
    }
    auto pops = std::move(s_->pops);
    auto placed = std::move(s_->placed);
    s_->pops.clear();
    s_->placed.clear();
    lock.unlock();
    items.clear();
    placed.clear();
    for (auto& p : pops) std::move(p.handler)(error_code{}, std::optional<T>());
  }

 private:
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) { return take_locked(*s_, lock); }

  // Gives `item` straight to the oldest waiting pop, if any (then unlocks and returns true).
  static bool hand_to_waiting_pop(State& s, std::unique_lock<std::mutex>& lock, T& item) {
    if (s.pops.empty()) return false;
    PopHandler h = std::move(s.pops.front().handler);
    s.pops.pop_front();
    lock.unlock();
    std::move(h)(error_code{}, std::optional<T>(std::move(item)));
    return true;
  }

  // Takes the front item and lets the first placed item in. Unlocks.
  static std::optional<T> take_locked(State& s, std::unique_lock<std::mutex>& lock) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s.items.front()));
    s.items.pop_front();
    if (!s.placed.empty()) {
      s.items.push_back(std::move(s.placed.front().item));
      s.placed.pop_front();
    }
    lock.unlock();
    return out;
  }

  std::shared_ptr<State> s_;
};

}  // namespace quvo::rt
