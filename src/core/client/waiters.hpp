// The RPC waiter table: lower-cased reply command -> FIFO of one-shot senders, with the count
// of registered waiters (live or abandoned) that the RPC limit is checked against.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/client/records.hpp"

namespace quvo::client {

class WaiterTable {
 public:
  using Sender = rt::OneShotSender<RpcReply>;
  using Receiver = rt::OneShotReceiver<RpcReply>;

  // Reserves one place under `limit`; false (and nothing counted) when the table is full.
  bool try_reserve(std::uint64_t limit) noexcept;
  // Registers a waiter under an already-reserved place; `key` must be lower-cased.
  Receiver register_waiter(const std::string& key);
  // The first waiter whose receiver still exists; dead ones met on the way are discarded.
  std::optional<Sender> take_live(std::string_view key);
  // Removes the abandoned waiters of one key.
  void purge_closed(std::string_view key);
  // Drops every waiter: each waiting caller sees its channel close.
  void clear();

  std::uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Sender>> map_;
  std::atomic<std::uint64_t> pending_{0};
};

}  // namespace quvo::client
