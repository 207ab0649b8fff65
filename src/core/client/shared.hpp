// ClientShared: the state record behind one client, shared by the Python object, the
// supervisor, the session, the local proxy and every pending awaitable.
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
#include "core/client/records.hpp"
#include "core/client/waiters.hpp"
#include "core/extract/projection.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/queue.hpp"
#include "core/runtime/watch.hpp"

namespace quvo::client {

inline constexpr std::size_t kOutboundCapacity = 1024;
inline constexpr std::size_t kControlCapacity = 16;
inline constexpr std::size_t kProxyBroadcastSlots = 4096;

using OutboundQueue = rt::Queue<OutboundItem>;

// Settings fixed at construction.
struct ClientSettings {
  std::string url;
  std::string server_header;
  std::string origin;
  std::string user_agent;
  std::optional<std::string> proxy;
  std::vector<std::int32_t> ok_error_codes;
  std::unordered_map<std::int32_t, std::string> error_codes;
  std::uint64_t rpc_qsize = 20000;
  double connection_delay = 5.0;
  double connection_max_delay = 60.0;
  std::uint64_t max_retries = 50;
  double stable_after = 60.0;
  std::optional<std::string> ws_proxy_token;
  std::uint16_t ws_proxy_port = 8765;
  bool use_websocket = true;

  // The description of an error code, or "Unknown error code".
  std::string_view describe(std::int32_t error_code) const;
};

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
  const std::shared_ptr<rt::Broadcast<Text>> proxy_broadcast;  // only with the local proxy

  std::atomic<bool> connected{false};
  std::atomic<bool> running{false};
  std::atomic<bool> raw_enabled{false};
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> dropped_raw{0};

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

 private:
  mutable std::mutex url_mutex_;
  std::optional<std::string> ws_proxy_url_;
  mutable std::mutex sender_mutex_;
  std::shared_ptr<OutboundQueue> outbound_sender_;
};

}  // namespace quvo::client
