// Multi-producer queues with one logical consumer. Offers never wait (they fail when full),
// placed items wait in line for room without a waiting coroutine, pops wait for an item. A pop
// cancelled while waiting takes nothing. Receivers that take only when they resume wait in a
// line of turns instead (see "Turns" below). Closing ends every waiting pop, wakes every turn
// and destroys buffered and placed items, so an item carrying an acknowledgement tells its
// sender it was never taken. Safe to use from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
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

// What an item weighs against a queue's weight budget (the bytes it holds, say); nothing unless
// specialised for the item type.
template <class T>
struct QueueWeight {
  static constexpr std::size_t of(const T&) noexcept { return 0; }
};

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
  struct Turn {
    std::uint64_t id;
    std::function<void()> wake;  // armed while set; called once, outside the lock
  };

  struct State {
    std::mutex mutex;
    LazyDeque<T> items;
    std::list<PopWaiter> pops;
    std::list<InLine> placed;  // waiting for room, in the order of the calls
    std::deque<Turn> turns;    // receivers waiting for their turn, oldest first
    std::size_t capacity;
    std::size_t weight = 0;  // of the queued items (placed ones count once they go in)
    std::size_t weight_budget;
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
  // At most `capacity` items and, beyond the first, at most `weight_budget` of weight (so a lone
  // item heavier than the budget still goes in, and the queue never holds more than the budget
  // or its heaviest item).
  explicit Queue(std::size_t capacity, std::size_t weight_budget = kUnbounded) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
    s_->weight_budget = weight_budget;
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { close(); }

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }
  std::size_t weight() const {
    std::lock_guard lock(s_->mutex);
    return s_->weight;
  }
  // Whether `count` more items weighing `weight` together would be queued now (a producer may
  // drop a heavy item before it spends the work of making it).
  bool has_room(std::size_t count, std::size_t weight) const {
    std::lock_guard lock(s_->mutex);
    // Of several items only a first one that finds the queue empty may exceed the budget.
    const bool fit = count == 1 ? fits(*s_, weight)
                                : weight <= s_->weight_budget && s_->weight <= s_->weight_budget - weight;
    return s_->placed.empty() && s_->items.size() + count <= s_->capacity && fit;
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
    push_front_locked(*s_, std::move(item));
    wake_due_turn(*s_, lock);
  }

  // Like try_push, but leaves `item` with the caller when it cannot be queued. An item never
  // overtakes those waiting for room: they were sent first.
  bool offer(T& item) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return false;
    if (hand_to_waiting_pop(*s_, lock, item)) return true;
    if (!s_->placed.empty() || s_->items.size() >= s_->capacity || !fits(*s_, QueueWeight<T>::of(item)))
      return false;
    push_back_locked(*s_, std::move(item));
    wake_due_turn(*s_, lock);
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
    for (; n < items.size() && s_->placed.empty() && s_->items.size() < s_->capacity &&
           fits(*s_, QueueWeight<T>::of(items[n]));
         ++n)
      push_back_locked(*s_, std::move(items[n]));
    auto wake = due_wake(*s_);
    lock.unlock();
    if (waiting) std::move(*waiting)(error_code{}, std::optional<T>(std::move(items[0])));
    if (wake) wake();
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
      push_back_locked(*s_, std::move(item));
      wake_due_turn(*s_, lock);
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
      out.push_back(take_front_locked(*s_));
    }
  }

  // requeue_front for items [from, end) of `items`, taken together: they go back in their
  // order, the first of them to a waiting pop if there is one.
  void requeue_front_many(std::vector<T>& items, std::size_t from) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed || from >= items.size()) return;
    for (std::size_t i = items.size(); i-- > from + 1;) push_front_locked(*s_, std::move(items[i]));
    if (hand_to_waiting_pop(*s_, lock, items[from])) return;
    push_front_locked(*s_, std::move(items[from]));
    wake_due_turn(*s_, lock);
  }

  // --- Turns -------------------------------------------------------------------------------
  // A receiver on an event loop is woken on one thread but takes its item only when its task
  // resumes, and a time-out may cancel it in between: the item must then stay queued for the
  // next receiver, not vanish with a result nobody reads. So a receiver that finds nothing for
  // it joins a line of turns. Only the head may take; it is woken (its armed callback called
  // once, outside the lock) when an item or the close is there for it, and a receiver that
  // leaves the line passes the wake on. Items reach receivers exactly once and in order, and
  // waiting receivers are served in the order they joined.

  enum class Took : std::uint8_t { Items, Empty, NotYourTurn, Closed };

  // Takes up to `max` items, handing each to `sink` (under the lock: it should only store it).
  // `turn` 0 is a new receiver, which may take only while nobody waits for a turn; another
  // `turn` may take only at the head of the line, and leaves the line when it does. Closed:
  // the queue is closed and empty.
  template <class Sink>
  Took take(std::uint64_t turn, std::size_t max, Sink&& sink) {
    std::unique_lock lock(s_->mutex);
    State& s = *s_;
    if (s.items.empty()) return s.closed ? Took::Closed : Took::Empty;
    if (turn == 0 ? !s.turns.empty() : s.turns.empty() || s.turns.front().id != turn) return Took::NotYourTurn;
    for (std::size_t n = 0; n < max && !s.items.empty(); ++n) {
      sink(take_front_locked(s));
    }
    if (turn != 0) s.turns.pop_front();
    wake_due_turn(s, lock);
    return Took::Items;
  }

  // Joins the end of the line of turns; the number names the turn.
  std::uint64_t join() {
    std::lock_guard lock(s_->mutex);
    std::uint64_t id = s_->next_id++;
    s_->turns.push_back(Turn{id, {}});
    return id;
  }

  // Arms `turn` to be woken through `wake` (from any thread) when it may take. False, keeping
  // nothing, when it may take now.
  bool wait_turn(std::uint64_t turn, std::function<void()> wake) {
    std::lock_guard lock(s_->mutex);
    for (auto& t : s_->turns) {
      if (t.id != turn) continue;
      if (s_->closed || (&t == &s_->turns.front() && !s_->items.empty())) return false;
      t.wake = std::move(wake);
      return true;
    }
    return false;
  }

  // Leaves the line; the head's turn passes to the next receiver.
  void leave(std::uint64_t turn) {
    std::unique_lock lock(s_->mutex);
    auto it = std::find_if(s_->turns.begin(), s_->turns.end(), [&](const Turn& t) { return t.id == turn; });
    if (it == s_->turns.end()) return;
    std::function<void()> dropped = std::move(it->wake);  // destroyed after the lock
    s_->turns.erase(it);
    wake_due_turn(*s_, lock);
  }

  // Wakes every armed turn, due or not, so each receiver looks again (a consumer that ends when
  // its producers have stopped).
  void wake_all() {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(s_->mutex);
      for (auto& t : s_->turns)
        if (t.wake) wakes.push_back(std::exchange(t.wake, {}));
    }
    for (auto& w : wakes) w();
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
      s_->weight = 0;
    }
    auto pops = std::move(s_->pops);
    auto placed = std::move(s_->placed);
    s_->pops.clear();
    s_->placed.clear();
    std::vector<std::function<void()>> wakes;  // the turns stay in line and find the close
    for (auto& t : s_->turns)
      if (t.wake) wakes.push_back(std::exchange(t.wake, {}));
    lock.unlock();
    items.clear();
    placed.clear();
    for (auto& p : pops) std::move(p.handler)(error_code{}, std::optional<T>());
    for (auto& w : wakes) w();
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

  static bool fits(const State& s, std::size_t weight) noexcept {
    return s.items.empty() || (weight <= s.weight_budget && s.weight <= s.weight_budget - weight);
  }
  static void push_back_locked(State& s, T&& item) {
    s.weight += QueueWeight<T>::of(item);
    s.items.push_back(std::move(item));
  }
  static void push_front_locked(State& s, T&& item) {
    s.weight += QueueWeight<T>::of(item);
    s.items.push_front(std::move(item));
  }

  // Takes the front item out and lets the first placed item in.
  static T take_front_locked(State& s) {
    s.weight -= QueueWeight<T>::of(s.items.front());  // before the move empties it
    T item(std::move(s.items.front()));
    s.items.pop_front();
    if (!s.placed.empty()) {
      push_back_locked(s, std::move(s.placed.front().item));
      s.placed.pop_front();
    }
    return item;
  }

  // Takes the front item and lets the first placed item in. Unlocks.
  static std::optional<T> take_locked(State& s, std::unique_lock<std::mutex>& lock) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(take_front_locked(s));
    lock.unlock();
    return out;
  }

  // The wake of the head turn when something is there for it, disarmed for one call.
  static std::function<void()> due_wake(State& s) {
    if (s.turns.empty() || !s.turns.front().wake || (s.items.empty() && !s.closed)) return {};
    return std::exchange(s.turns.front().wake, {});
  }

  // Calls the head turn's wake if it is due. Unlocks.
  static void wake_due_turn(State& s, std::unique_lock<std::mutex>& lock) {
    auto wake = due_wake(s);
    lock.unlock();
    if (wake) wake();
  }

  std::shared_ptr<State> s_;
};

}  // namespace quvo::rt
