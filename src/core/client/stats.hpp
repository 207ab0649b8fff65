// What a client has done, for a script's health view: counters bumped by the session's threads
// (in batches where they run per message) and one snapshot that reads them all at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quvo::client {

class ClientShared;

// Round-trip times of the last answered RPCs: a ring written under its own short mutex by the
// thread that delivers a reply, read by the snapshot.
class RpcLatencies {
 public:
  static constexpr std::size_t kKept = 1000;

  void record(std::chrono::steady_clock::duration took);
  // The median and the 99th percentile in milliseconds; nothing before the first answer.
  std::optional<std::pair<double, double>> percentiles() const;

 private:
  mutable std::mutex mutex_;
  std::array<float, kKept> ms_{};  // milliseconds
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

struct ClientCounters {
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::int64_t> session_started{0};  // steady-clock ticks; 0 while none is up
  std::atomic<std::uint64_t> messages_in{0};
  std::atomic<std::uint64_t> messages_out{0};
  std::atomic<std::uint64_t> rpcs_sent{0};
  std::atomic<std::uint64_t> rpcs_answered{0};
  std::atomic<std::uint64_t> rpc_timeouts{0};
  RpcLatencies rpc_latencies;
};

struct ClientStats {
  bool connected = false;
  std::uint64_t sessions = 0;
  std::optional<double> session_seconds;  // since the current session connected
  std::uint64_t messages_in = 0;
  std::uint64_t messages_out = 0;
  std::uint64_t bytes_in = 0;   // on the wire: after TLS, before inflation
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_inflated = 0;
  std::uint64_t events_queued = 0;
  std::uint64_t raw_queued = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t dropped_raw = 0;
  std::uint64_t rpcs_sent = 0;
  std::uint64_t rpcs_answered = 0;
  std::uint64_t rpc_timeouts = 0;
  std::optional<double> rpc_p50_ms;  // over the last RpcLatencies::kKept answered RPCs
  std::optional<double> rpc_p99_ms;
};

ClientStats snapshot(const ClientShared& shared);

}  // namespace quvo::client
