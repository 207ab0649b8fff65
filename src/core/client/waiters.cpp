// The RPC waiter table. Senders leaving the table are destroyed after the mutex is released:
// dropping one closes its channel, which wakes (posts to) the caller waiting on it.
#include "core/client/waiters.hpp"

#include <vector>

#include "core/text/ascii.hpp"

namespace quvo::client {

bool WaiterTable::try_reserve(std::uint64_t limit) noexcept {
  std::uint64_t prev = pending_.fetch_add(1, std::memory_order_acq_rel);
  if (prev >= limit) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

WaiterTable::Receiver WaiterTable::register_waiter(std::string_view key,
                                                   std::function<void(std::optional<RpcReply>)> on_reply) {
  auto [tx, rx] = on_reply ? rt::make_oneshot<RpcReply>(std::move(on_reply)) : rt::make_oneshot<RpcReply>();
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::deque<Sender>{}).first;
  it->second.push_back(std::move(tx));
  registrations_.fetch_add(1, std::memory_order_release);
  return std::move(rx);
}

std::optional<WaiterTable::Sender> WaiterTable::take_live(std::string_view key) {
  // Every registration is preceded by a reservation, so an empty count means an empty map:
  // the common inbound message (nobody waiting) costs no lock.
  if (pending() == 0) return std::nullopt;
  std::vector<Sender> dead;
  std::optional<Sender> live;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    auto& fifo = it->second;
    while (!fifo.empty()) {
      Sender s = std::move(fifo.front());
      fifo.pop_front();
      pending_.fetch_sub(1, std::memory_order_acq_rel);
      if (s.receiver_alive()) {
        live.emplace(std::move(s));
        break;
      }
      dead.push_back(std::move(s));
    }
    if (fifo.empty()) map_.erase(it);
  }
  return live;
}

void WaiterTable::purge_closed(std::string_view raw_key) {
  std::string key = text::ascii_lower(raw_key);
  std::vector<Sender> dead;
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  auto& fifo = it->second;
  std::deque<Sender> kept;
  for (auto& s : fifo) {
    if (s.receiver_alive())
      kept.push_back(std::move(s));
    else
      dead.push_back(std::move(s));
  }
  pending_.fetch_sub(dead.size(), std::memory_order_acq_rel);
  if (kept.empty())
    map_.erase(it);
  else
    fifo = std::move(kept);
}

void WaiterTable::clear() {
  Map dropped;
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [key, fifo] : map_) n += fifo.size();
  dropped.swap(map_);
  pending_.fetch_sub(n, std::memory_order_acq_rel);
}

std::size_t WaiterTable::queued(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? 0 : it->second.size();
}

}  // namespace quvo::client
