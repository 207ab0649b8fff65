// The local endpoint's accept task: takes local programs' connections on the listener the
// supervisor opened and serves each in a task of its own. It ends on a stop request or when
// its handle goes, and the listener closes with it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/relay/connection.hpp"
#include "core/relay/host.hpp"
#include "core/relay/listener.hpp"

namespace quvo::relay {

class AcceptTask {
 public:
  // Starts accepting on `executor` (the supervisor's strand); each connection gets a strand of
  // its own on the executor beneath it. Connections are not tracked: they end through their
  // program, a stop request or the closing of the feed.
  static AcceptTask start(const asio::any_io_executor& executor, Listener listener, std::shared_ptr<const Host> host,
                          Timings timings = {});

  AcceptTask(AcceptTask&&) noexcept = default;
  AcceptTask& operator=(AcceptTask&&) noexcept = default;
  // Aborts the task; on its own executor the listener is closed before this returns, so the
  // port is free for the next run().
  ~AcceptTask();

  struct State;

 private:
  explicit AcceptTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quvo::relay
