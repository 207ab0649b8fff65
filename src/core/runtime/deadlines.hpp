// Many deadlines behind one timer: adding and removing one is a map edit under a short mutex,
// with no system call and no hand-off in the common case (a new deadline later than the
// earliest one). The timer is re-armed only when an earlier deadline arrives or one fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quvo::rt {

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  static std::shared_ptr<Deadlines> make(boost::asio::any_io_executor ex);

  // `fire` runs on a runtime thread at `when` unless removed first. Any thread.
  Id add(Clock::time_point when, std::function<void()> fire);
  // True when it was still pending (and now never fires). Any thread.
  bool remove(Id id);

  std::size_t pending() const;

 private:
  explicit Deadlines(boost::asio::any_io_executor ex);
  void arm();       // on the strand
  void on_timer();  // on the strand

  struct Entry {
    Id id;
    std::function<void()> fire;
  };
  using Map = std::multimap<Clock::time_point, Entry>;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // touched only on the strand
  mutable std::mutex mutex_;
  Map by_time_;
  std::unordered_map<Id, Map::iterator> by_id_;
  Clock::time_point armed_for_ = Clock::time_point::max();  // earliest the timer will wake for
  Id next_id_ = 1;
};

}  // namespace quvo::rt
