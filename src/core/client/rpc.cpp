// RPC calls: waiter registration under the limit, send, and the wait with its deadline.
#include "core/client/rpc.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/ascii.hpp"
#include "core/client/messages.hpp"
#include "core/client/send.hpp"

namespace quvo::client {
namespace {

using Clock = std::chrono::steady_clock;

// Removes the caller's waiter unless a reply or a clear already took it out of the table:
// on a failed send, a time-out, or the frame being destroyed by cancellation.
class AbandonGuard {
 public:
  AbandonGuard(ClientShared& shared, std::string_view key, WaiterTable::Receiver& rx)
      : shared_(shared), key_(key), rx_(rx) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!armed_) return;
    rx_.reset();
    shared_.waiters.purge_closed(key_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  ClientShared& shared_;
  std::string_view key_;
  WaiterTable::Receiver& rx_;
  bool armed_ = true;
};

}  // namespace

RpcTimeout rpc_timeout(const RpcCall& call) {
  std::string out = "Timeout waiting for response '";
  out.append(call.key).append("' after sending '").append(call.command).append("'");
  return RpcTimeout{std::move(out)};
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

RpcCall make_rpc_call(const ClientSettings& settings, std::string_view command,
                      std::string_view json_text, std::optional<std::string_view> expect, bool sync,
                      double timeout) {
  RpcCall call;
  call.key = ascii_lower(expect ? *expect : command);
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
  using namespace boost::asio::experimental::awaitable_operators;

  if (!call.sync) {
    auto sent = co_await send_text(shared, call.message);
    if (!sent) co_return RpcOutcome(std::move(sent).error());
    co_return RpcOutcome(RpcSent{});
  }

  if (!shared->waiters.try_reserve(shared->settings.rpc_qsize))
    co_return RpcOutcome(make_error(ErrorKind::RpcQueueFull, std::to_string(shared->settings.rpc_qsize)));
  WaiterTable::Receiver rx = shared->waiters.register_waiter(call.key);
  AbandonGuard guard(*shared, call.key, rx);

  auto sent = co_await send_text(shared, call.message);
  if (!sent) co_return RpcOutcome(std::move(sent).error());

  std::optional<Clock::time_point> deadline = rpc_deadline(call.timeout);

  std::optional<RpcReply> reply;
  if (!deadline) {
    reply = co_await rx.wait();
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(*deadline);
    auto first = co_await (rx.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      reply = std::move(std::get<0>(first));
    } else if (boost::system::error_code ec = std::get<0>(std::get<1>(first))) {
      // The timer stopped without expiring: the caller cancelled us. End the way an
      // awaitable ends on cancellation; the guard still takes the waiter out.
      throw boost::system::system_error(ec);
    } else if (auto late = rx.try_take()) {
      // A reply that reached the channel as the deadline fired is delivered, not lost.
      reply = std::move(late);
    } else {
      co_return RpcOutcome(rpc_timeout(call));
    }
  }

  // A reply or a clear has already taken the waiter out of the table.
  guard.disarm();
  co_return rpc_outcome_of(shared->settings, std::move(reply));
}

}  // namespace quvo::client
