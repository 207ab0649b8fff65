// RPC calls: the reply key and text, deadlines, time-out texts, what a reply means, and the
// coroutine form of a call.
#include "core/client/rpc.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text/ascii.hpp"
#include "core/client/direct_call.hpp"
#include "core/client/messages.hpp"
#include "core/runtime/runtime.hpp"

namespace quvo::client {

using Clock = std::chrono::steady_clock;

ClientError rpc_timeout(const RpcCall& call) {
  std::string out = "Timeout waiting for response '";
  out.append(call.key).append("' after sending '").append(call.command).append("'");
  return make_error(ErrorKind::RpcTimeout, std::move(out));
}

std::optional<Clock::time_point> rpc_deadline(double timeout_seconds) noexcept {
  auto wait = rpc_wait_duration(timeout_seconds);
  if (!wait) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (*wait > Clock::time_point::max() - now) return std::nullopt;
  return now + *wait;
}

RpcOutcome rpc_outcome_of(const ClientSettings& settings, std::optional<RpcReply> reply) {
  if (!reply) return RpcOutcome(make_error(ErrorKind::NotConnected));
  if (auto* rejected = std::get_if<RpcRejected>(&*reply)) {
    return RpcOutcome(RpcRejection{rejected->status, rejected->error_code,
                                   std::string(settings.describe(rejected->error_code))});
  }
  return RpcOutcome(std::get<json::Value>(std::move(*reply)));
}

void hand_on_reply(ClientShared& shared, std::string_view key, RpcOutcome reply) {
  auto next = shared.waiters.take_live(key);
  if (!next) return;
  if (auto* value = std::get_if<json::Value>(&reply)) {
    next->send(RpcReply(std::move(*value)));
  } else if (const auto* rejection = std::get_if<RpcRejection>(&reply)) {
    next->send(RpcReply(RpcRejected{rejection->status, rejection->error_code}));
  }
}

RpcCall make_rpc_call(const ClientSettings& settings, std::string_view command,
                      std::string_view json_text, std::optional<std::string_view> expect, bool sync,
                      double timeout) {
  RpcCall call;
  call.key = text::ascii_lower(expect ? *expect : command);
  call.command = std::string(command);
  call.message = make_text(format_json_message(settings.server_header, command, json_text));
  call.sync = sync;
  call.timeout = timeout;
  return call;
}

std::optional<Clock::duration> rpc_wait_duration(double timeout_seconds) noexcept {
  double seconds = std::isnan(timeout_seconds) ? 0.001 : std::max(timeout_seconds, 0.001);
  // Compare in floating point before converting: the conversion of an out-of-range double
  // is undefined, and infinity is out of range for every duration.
  double ticks = seconds * (static_cast<double>(Clock::period::den) / Clock::period::num);
  constexpr double kMaxTicks = static_cast<double>(std::numeric_limits<Clock::rep>::max());
  if (!(ticks < kMaxTicks)) return std::nullopt;
  return Clock::duration(static_cast<Clock::rep>(ticks));
}

asio::awaitable<RpcOutcome> call_rpc(std::shared_ptr<ClientShared> shared, RpcCall call) {
  // One implementation for both forms: this is the direct call, awaited. Deadlines come from
  // the runtime when there is one, else from a queue on this coroutine's executor.
  // GCC 12 coroutine rules apply here (docs/decisions.md).
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<rt::Deadlines> deadlines;
  if (rt::Runtime* runtime = rt::current())
    deadlines = runtime->deadlines();
  else if (call.sync)
    deadlines = rt::Deadlines::make(executor);
  RpcOutcome outcome = co_await DirectCall::await(std::move(shared), std::move(call), std::move(deadlines));
  co_return outcome;
}

}  // namespace quvo::client
