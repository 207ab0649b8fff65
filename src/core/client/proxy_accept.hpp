// The local proxy's accept task: takes local programs' connections on the listener the
// supervisor opened and serves each in a task of its own. It ends on a stop request or when
// its handle goes, and the listener closes with it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/client/local_proxy.hpp"
#include "core/client/proxy_connection.hpp"
#include "core/client/shared.hpp"

namespace quvo::client {

class ProxyAcceptTask {
 public:
  // Starts accepting on `executor` (the supervisor's strand); each connection gets a strand of
  // its own on the executor beneath it. Connections are not tracked: they end through their
  // program, a stop request or the closing of the broadcast channel.
  static ProxyAcceptTask start(const asio::any_io_executor& executor, LocalProxy listener,
                               std::shared_ptr<ClientShared> shared, ProxyTimings timings = {});

  ProxyAcceptTask(ProxyAcceptTask&&) noexcept = default;
  ProxyAcceptTask& operator=(ProxyAcceptTask&&) noexcept = default;
  // Aborts the task; on its own executor the listener is closed before this returns, so the
  // port is free for the next run().
  ~ProxyAcceptTask();

  struct State;

 private:
  explicit ProxyAcceptTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quvo::client
