// What a script holding a run waits for: the run's first connection, and its end with the error
// it ended on. `async with` enters its block on the first and leaves it on the second. The run's
// body writes it from the runtime; any number of waits read it, on any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime/watch.hpp"

namespace quvo::client {

class RunOutcome {
 public:
  // The run's first session has begun; later ones change nothing.
  void connected();
  // The run is over, with the error it ended on (none when it was stopped). The first end
  // counts; later ones change nothing.
  void ended(std::optional<ClientError> error);

  // Resolves once the run has connected or ended: no value when it connected first, else what
  // it ended on, ClientStopped for a run stopped before it ever connected.
  boost::asio::awaitable<std::optional<ClientError>> entered();
  // Resolves once the run has ended, with the error it ended on, if any.
  boost::asio::awaitable<std::optional<ClientError>> finished();

 private:
  // The state a wait is looking for, read under the mutex; nothing while it has not come.
  template <class Ready>
  boost::asio::awaitable<std::optional<ClientError>> wait_for(Ready ready);

  mutable std::mutex mutex_;
  bool connected_ = false;
  std::optional<std::optional<ClientError>> end_;
  const std::shared_ptr<rt::WatchedFlag> changes_ = rt::WatchedFlag::make();
};

}  // namespace quvo::client
