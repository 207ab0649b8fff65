// ClientShared: the state record behind one client, shared by the Python object, the
// supervisor, the session, the local endpoint and every pending awaitable.
// Locks: settings are immutable; flags and counters are atomics; `ws_proxy_url` and
// `outbound_sender` sit behind one short mutex each; the handler set and the projection
// table behind reader-writer locks; the waiter table has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/client/command_table.hpp"
#include "core/client/options.hpp"
#include "core/client/records.hpp"
#include "core/client/stats.hpp"
#include "core/client/waiters.hpp"
#include "core/extract/projection.hpp"
#include "core/relay/host.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/watch.hpp"
#include "core/transport/wire_counters.hpp"

namespace quvo::client {

inline constexpr std::size_t kOutboundCapacity = 1024;
inline constexpr std::size_t kControlCapacity = 16;
// The most message text the event queue, and the raw queue, hold at once (see rt::Queue: a lone
// message larger than this still goes in).
inline constexpr std::size_t kQueueTextBudget = std::size_t{64} << 20;

using OutboundQueue = rt::Queue<OutboundItem>;

class HandlerSet {
 public:
  void replace(const std::vector<std::string>& commands);  // lower-cases each
  bool contains(std::string_view lower_command) const;
  // Changes with every replace(): an answer of contains() stays good while it does not.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  CommandSet set_;
  std::atomic<std::uint64_t> version_{0};
};

class ProjectionTable {
 public:
  void set(std::string_view command, extract::Projection projection);
  void remove(std::string_view command);
  // `lower_command` is already lower-cased; the lock is released before any parsing.
  extract::Projection lookup(std::string_view lower_command) const;

 private:
  mutable std::shared_mutex mutex_;
  CommandMap<extract::Projection> map_;
  std::atomic<std::size_t> size_{0};  // lets a client without projections skip the lock
};

class ClientShared {
 public:
  ClientShared(ClientSettings settings, std::size_t evt_qsize);
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;

  const ClientSettings settings;

  rt::Queue<EventRecord> event_queue;
  rt::Queue<Text> raw_queue;
  rt::Queue<LifecycleNotice> lifecycle_queue{rt::Queue<LifecycleNotice>::kUnbounded};
  rt::Queue<bool> control_channel{kControlCapacity};
  const std::shared_ptr<rt::WatchedFlag> shutdown_signal = rt::WatchedFlag::make(false);
  const std::shared_ptr<relay::Feed> relay_feed;  // only with the local endpoint

  std::atomic<bool> connected{false};
  std::atomic<bool> running{false};
  std::atomic<bool> raw_enabled{false};
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> dropped_raw{0};
  ClientCounters counters;
  transport::WireCounters wire;

  WaiterTable waiters;
  HandlerSet handler_commands;
  ProjectionTable projections;

  std::optional<std::string> ws_proxy_url() const;
  void set_ws_proxy_url(std::optional<std::string> url);

  std::shared_ptr<OutboundQueue> outbound_sender() const;
  // Installs (or with nullptr removes) the current session's queue; a removed queue is closed
  // so that senders still waiting on it fail.
  void set_outbound_sender(std::shared_ptr<OutboundQueue> queue);

  // Control requests: non-waiting offers; a full channel drops the request silently.
  void request_disconnect(bool failed);
  void request_shutdown();

  // One run() call, from the call until its work is gone (finished or dropped unstarted).
  class RunTicket {
   public:
    explicit RunTicket(std::shared_ptr<ClientShared> shared);
    RunTicket(RunTicket&& o) noexcept = default;
    RunTicket& operator=(RunTicket&&) = delete;
    ~RunTicket();

   private:
    std::shared_ptr<ClientShared> shared_;
  };
  // Stopped: at least one run() was called and every one has ended. The consumer queues'
  // iterators end there once they are empty, so an ending run wakes their receivers.
  bool stopped() const noexcept;
  // Whether a run() call has not ended yet (begun, running, or not yet started on the runtime).
  bool run_pending() const noexcept;

 private:
  mutable std::mutex url_mutex_;
  std::optional<std::string> ws_proxy_url_;
  mutable std::mutex sender_mutex_;
  std::shared_ptr<OutboundQueue> outbound_sender_;
  std::atomic<std::uint64_t> runs_begun_{0};
  std::atomic<std::uint64_t> runs_ended_{0};
};

}  // namespace quvo::client
