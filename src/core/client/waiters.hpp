// The RPC waiter table: lower-cased reply command -> FIFO of one-shot senders, with the count
// of registered waiters (live or abandoned) that the RPC limit is checked against.
// Locks: one short mutex over the map, never held while a sender is destroyed or delivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/client/command_table.hpp"
#include "core/client/records.hpp"

namespace quvo::client {

class WaiterTable {
 public:
  using Sender = rt::OneShotSender<RpcReply>;
  using Receiver = rt::OneShotReceiver<RpcReply>;

  // Reserves one place under `limit` in one atomic step; false (nothing counted) when full.
  bool try_reserve(std::uint64_t limit) noexcept;
  // Registers a waiter under an already-reserved place; `key` must be lower-cased. With
  // `on_reply` the reply comes as a callback (nullopt: dropped by a clear) and the receiver
  // only says whether the caller still waits; without it the receiver waits for the reply.
  Receiver register_waiter(std::string_view key, std::function<void(std::optional<RpcReply>)> on_reply = {});
  // The first waiter whose receiver still exists; dead ones met on the way are discarded.
  // Every waiter taken out is uncounted. `key` must be lower-cased.
  std::optional<Sender> take_live(std::string_view key);
  // Removes the abandoned waiters of one key (lower-cased here again).
  void purge_closed(std::string_view key);
  // Drops every waiter: each waiting caller sees its channel close.
  void clear();

  std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  // Changes with every registration: a key found without a waiter has none while it stands.
  std::uint64_t registrations() const noexcept { return registrations_.load(std::memory_order_acquire); }
  // Waiters of one key currently in the table, live or abandoned.
  std::size_t queued(std::string_view key) const;

 private:
  using Map = CommandMap<std::deque<Sender>>;

  mutable std::mutex mutex_;
  Map map_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> registrations_{0};
};

}  // namespace quvo::client
