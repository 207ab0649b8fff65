// Sends and RPCs started from any thread without a coroutine: the text goes straight into the
// session's queue and the outcome arrives through a callback, on whichever thread finishes
// the work (the writer's acknowledgement, the reader's reply, the deadline timer). This keeps
// the hand-offs of one round trip to the two the network needs.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/client/rpc.hpp"
#include "core/client/shared.hpp"
#include "core/runtime/deadlines.hpp"

namespace quvo::client {

using RpcCallback = std::function<void(RpcOutcome)>;

class DirectCall {
 public:
  // Starts `call` (sync or not; a plain send is a call with sync false). `done` runs exactly
  // once unless the call is cancelled first. When the session's queue is full the text waits
  // in line for room, behind the texts of earlier calls. A sync call's time-out runs from
  // here, covering that wait: a text still in line when it passes is withdrawn.
  static std::shared_ptr<DirectCall> start(std::shared_ptr<ClientShared> shared, RpcCall call,
                                           RpcCallback done, std::shared_ptr<rt::Deadlines> deadlines);

  // The caller gave up: no callback follows, and its waiter leaves the table.
  void cancel();

  // The same call awaited by a coroutine on the runtime: the outcome the callback would get.
  // Cancelling the coroutine cancels the call. `deadlines` may be null for a call that is
  // not sync (it never arms one).
  static asio::awaitable<RpcOutcome> await(std::shared_ptr<ClientShared> shared, RpcCall call,
                                           std::shared_ptr<rt::Deadlines> deadlines);

  struct State;
  explicit DirectCall(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quvo::client
