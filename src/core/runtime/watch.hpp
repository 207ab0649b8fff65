// A watched boolean: one value, any number of observers woken on every change. An observer
// sees only changes made after it subscribed. `set_if_observed` changes the value only while
// somebody is watching, which is what a stop request made before anything runs relies on.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/queue.hpp"

namespace quvo::rt {

class WatchedFlag {
 public:
  class Observer {
   public:
    ~Observer() { owner_->unsubscribe(this); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool value() const { return owner_->value(); }
    // Waits for the next change (a change that leaves the value as it was counts too) and
    // returns the value at wake-up.
    asio::awaitable<bool> changed() {
      co_await notify_.pop();
      co_return owner_->value();
    }

   private:
    friend class WatchedFlag;
    explicit Observer(std::shared_ptr<WatchedFlag> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<WatchedFlag> owner_;
    Queue<bool> notify_{1};  // one pending wake-up is enough
  };

  static std::shared_ptr<WatchedFlag> make(bool initial = false) {
    auto p = std::shared_ptr<WatchedFlag>(new WatchedFlag(initial));
    p->weak_self_ = p;
    return p;
  }

  bool value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::size_t observer_count() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

  // Subscribes; the flag outlives all its observers.
  std::unique_ptr<Observer> observe() {
    std::unique_ptr<Observer> o(new Observer(self()));
    std::lock_guard lock(mutex_);
    observers_.push_back(o.get());
    return o;
  }

  // Sets the value and wakes every observer, but only while at least one exists or `anyway`.
  bool set_if_observed(bool v, bool anyway = false) {
    std::lock_guard lock(mutex_);
    if (observers_.empty() && !anyway) return false;
    value_ = v;
    for (Observer* o : observers_) o->notify_.try_push(true);
    return true;
  }

 private:
  explicit WatchedFlag(bool initial) : value_(initial) {}
  std::shared_ptr<WatchedFlag> self() { return weak_self_.lock(); }
  void unsubscribe(Observer* o) {
    std::lock_guard lock(mutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
  }

  mutable std::mutex mutex_;
  bool value_;
  std::vector<Observer*> observers_;
  std::weak_ptr<WatchedFlag> weak_self_;
};

}  // namespace quvo::rt
