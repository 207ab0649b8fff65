// RPC over a protocol without request ids: register a waiter under the reply command, send,
// and wait for the reply, its channel closing, or the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/client/records.hpp"
#include "core/client/shared.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace quvo::client {

namespace asio = boost::asio;

inline constexpr bool kDefaultRpcSync = true;
inline constexpr double kDefaultRpcTimeout = 5.0;  // seconds

struct RpcCall {
  std::string key;      // the reply command (expect, else command), ASCII lower-cased
  std::string command;  // as the caller gave it
  Text message;         // the formatted %xt% text
  bool sync = kDefaultRpcSync;
  double timeout = kDefaultRpcTimeout;  // see rpc_wait_duration
};

// Builds the call of send_rpc: the JSON extension message and the lower-cased reply key.
RpcCall make_rpc_call(const ClientSettings& settings, std::string_view command,
                      std::string_view json_text, std::optional<std::string_view> expect, bool sync,
                      double timeout);

struct RpcSent {};  // sync off: the message was written
struct RpcRejection {
  std::int32_t status = 0;
  std::int32_t error_code = 0;
  std::string description;
};
// A failed call is a ClientError: the send path's errors, RpcQueueFull, NotConnected when the
// waiter was dropped, RpcTimeout.
using RpcOutcome = std::variant<RpcSent, json::Value, RpcRejection, ClientError>;

// How long to wait: at least 1 ms (NaN counts as 0); nothing (no deadline) for a time-out
// too large for the clock, infinity included.
std::optional<std::chrono::steady_clock::duration> rpc_wait_duration(double timeout_seconds) noexcept;

// The deadline of a call whose text has just been placed in the session's queue: nothing when
// it waits forever or the deadline is past what the clock can hold.
std::optional<std::chrono::steady_clock::time_point> rpc_deadline(double timeout_seconds) noexcept;

// RpcTimeout: "Timeout waiting for response '{key}' after sending '{command}'".
ClientError rpc_timeout(const RpcCall& call);

// What a waiter's reply (or its absence: the waiter was dropped) means for the caller.
RpcOutcome rpc_outcome_of(const ClientSettings& settings, std::optional<RpcReply> reply);

// A reply (a value or a rejection) whose caller gave up between its arrival and its delivery
// goes on to the next caller waiting for `key` instead of being lost; with none waiting it is
// dropped.
void hand_on_reply(ClientShared& shared, std::string_view key, RpcOutcome reply);

// Runs one call. Cancelling it while it waits drops its waiter from the table at once, so an
// abandoned call never holds a place under the limit.
asio::awaitable<RpcOutcome> call_rpc(std::shared_ptr<ClientShared> shared, RpcCall call);

}  // namespace quvo::client
