/*
 * Keeps the times of the last RPC round trips in a fixed ring and turns them into a median and a
 * 99th percentile. It also builds a ClientStats by loading each counter, queue size and those
 * percentiles from a ClientShared one by one.
 */
#include "core/client/stats.hpp"

#include <algorithm>
#include <vector>

#include "core/client/shared.hpp"

namespace quvo::client {

void RpcLatencies::record(std::chrono::steady_clock::duration took) {
  const float ms = std::chrono::duration<float, std::milli>(took).count();
  std::lock_guard lock(mutex_);
  ms_[next_] = ms;
  // The ring wraps, so the 1001st time overwrites the first, while count_ stops growing at kKept.
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
}

std::optional<std::pair<double, double>> RpcLatencies::percentiles() const {
  std::vector<float> ms;
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    // Until the ring wraps, the filled slots are exactly the first count_ entries. After that, all
    // kKept are filled. Selection then runs on this copy, outside the lock.
    ms.assign(ms_.begin(), ms_.begin() + static_cast<std::ptrdiff_t>(count_));
  }
  auto at = [&](double q) {
    // Rounds q*(n-1) to the nearest index. With 1000 times, p50 picks index 500 and p99 index 990.
    // With one time, both pick index 0.
    auto nth = ms.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    std::nth_element(ms.begin(), nth, ms.end());
    return static_cast<double>(*nth);
  };
  const double p50 = at(0.50);
  return std::pair(p50, at(0.99));
}

ClientStats snapshot(const ClientShared& s) {
  const ClientCounters& c = s.counters;
  ClientStats out;
  out.connected = s.connected.load(std::memory_order_acquire);
  out.sessions = c.sessions.load(std::memory_order_relaxed);
  // A session duration is given only when a start is recorded and the client is connected.
  if (const auto started = c.session_started.load(std::memory_order_acquire); started != 0 && out.connected) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    out.session_seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - started)).count();
  }
  out.messages_in = c.messages_in.load(std::memory_order_relaxed);
  out.messages_out = c.messages_out.load(std::memory_order_relaxed);
  out.bytes_in = s.wire.bytes_in.load(std::memory_order_relaxed);
  out.bytes_out = s.wire.bytes_out.load(std::memory_order_relaxed);
  out.bytes_inflated = s.wire.bytes_inflated.load(std::memory_order_relaxed);
  out.events_queued = s.event_queue.size();
  out.raw_queued = s.raw_queue.size();
  out.dropped_events = s.dropped_events.load(std::memory_order_relaxed);
  out.dropped_raw = s.dropped_raw.load(std::memory_order_relaxed);
  out.rpcs_sent = c.rpcs_sent.load(std::memory_order_relaxed);
  out.rpcs_answered = c.rpcs_answered.load(std::memory_order_relaxed);
  out.rpc_timeouts = c.rpc_timeouts.load(std::memory_order_relaxed);
  if (auto p = c.rpc_latencies.percentiles()) {
    out.rpc_p50_ms = p->first;
    out.rpc_p99_ms = p->second;
  }
  return out;
}

}  // namespace quvo::client
