#include "core/client/waiters.hpp"

#include <vector>

#include "core/client/ascii.hpp"

namespace quvo::client {

bool WaiterTable::try_reserve(std::uint64_t limit) noexcept {
  std::uint64_t prev = pending_.fetch_add(1, std::memory_order_acq_rel);
  if (prev >= limit) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

WaiterTable::Receiver WaiterTable::register_waiter(const std::string& key) {
  auto [tx, rx] = rt::make_oneshot<RpcReply>();
  std::lock_guard lock(mutex_);
  map_[key].push_back(std::move(tx));
  return std::move(rx);
}

std::optional<WaiterTable::Sender> WaiterTable::take_live(std::string_view key) {
  std::vector<Sender> dead;  // destroyed after the lock is released
  std::optional<Sender> live;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(key));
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
  std::string key = ascii_lower(raw_key);
  std::vector<Sender> dead;
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return;
  std::deque<Sender> kept;
  for (auto& s : it->second) {
    if (s.receiver_alive())
      kept.push_back(std::move(s));
    else
      dead.push_back(std::move(s));
  }
  pending_.fetch_sub(dead.size(), std::memory_order_acq_rel);
  if (kept.empty())
    map_.erase(it);
  else
    it->second = std::move(kept);
}

void WaiterTable::clear() {
  std::unordered_map<std::string, std::deque<Sender>> dropped;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [k, fifo] : map_) n += fifo.size();
    dropped.swap(map_);
    pending_.fetch_sub(n, std::memory_order_acq_rel);
  }
}

}  // namespace quvo::client
