/*
 * Deadlines keeps callbacks indexed both by time and by id under one mutex, and drives them from
 * one timer whose work runs on a strand. add() inserts an entry and, when it is earlier than the
 * time the timer is set for, posts arm() to the strand. arm() sets the timer for the earliest
 * entry. on_timer() takes every due callback out under the lock, runs them outside it, and then
 * re-arms. The completion handlers hold a shared_ptr to the object, so it outlives any pending
 * wait.
 */
#include "core/runtime/deadlines.hpp"

#include <vector>

#include <boost/asio/post.hpp>

namespace quvo::rt {

namespace asio = boost::asio;

std::shared_ptr<Deadlines> Deadlines::make(asio::any_io_executor ex) {
  // Always created behind a shared_ptr, since add() and arm() call shared_from_this().
  return std::shared_ptr<Deadlines>(new Deadlines(std::move(ex)));
}

Deadlines::Deadlines(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

Deadlines::Id Deadlines::add(Clock::time_point when, std::function<void()> fire) {
  bool rearm = false;
  Id id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    auto it = by_time_.emplace(when, Entry{id, std::move(fire)});
    by_id_.emplace(id, it);
    // Only an earlier deadline needs a re-arm; a later one is reached when the timer next fires
    // and arm() picks the new front.
    if (when < armed_for_) {
      armed_for_ = when;
      rearm = true;
    }
  }
  if (rearm) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  return id;
}

bool Deadlines::remove(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  dropped = std::move(it->second->second.fire);
  by_time_.erase(it->second);
  by_id_.erase(it);
  // The timer may now wake early for nothing; it then re-arms for the next deadline.
  return true;
}

std::size_t Deadlines::pending() const {
  std::lock_guard lock(mutex_);
  return by_id_.size();
}

void Deadlines::arm() {
  Clock::time_point next;
  {
    std::lock_guard lock(mutex_);
    if (by_time_.empty()) {
      armed_for_ = Clock::time_point::max();
      timer_.cancel();
      return;
    }
    next = by_time_.begin()->first;
    armed_for_ = next;
  }
  timer_.expires_at(next);
  // expires_at() aborts a wait already pending, and that handler then sees an error and does
  // nothing, so only the wait for the latest expiry calls on_timer().
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->on_timer();
  });
}

void Deadlines::on_timer() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Uses <= now, so an entry whose time has already passed fires on this wake, along with any
    // others that are due.
    while (!by_time_.empty() && by_time_.begin()->first <= now) {
      auto it = by_time_.begin();
      due.push_back(std::move(it->second.fire));
      by_id_.erase(it->second.id);
      by_time_.erase(it);
    }
    armed_for_ = Clock::time_point::max();
  }
  // The callbacks run with the mutex released, so one can call add() or remove() without
  // deadlocking.
  for (auto& f : due) f();
  arm();
}

}  // namespace quvo::rt
