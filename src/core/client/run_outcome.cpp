/*
 * Records a run's first connection and its end under a mutex, and wakes waiters through a watched
 * flag. `connected` and `ended` each change state at most once, then set the flag outside the
 * lock. `entered` and `finished` share `wait_for`, which rereads the state under the lock after
 * each flag change until its predicate yields a result.
 */
#include "core/client/run_outcome.hpp"

namespace quvo::client {

void RunOutcome::connected() {
  {
    std::lock_guard lock(mutex_);
    // A connection reported after the end is ignored, so `entered` goes on reporting the end.
    if (connected_ || end_) return;
    connected_ = true;
  }
  changes_->set_if_observed(true);
}

void RunOutcome::ended(std::optional<ClientError> error) {
  {
    std::lock_guard lock(mutex_);
    if (end_) return;
    end_.emplace(std::move(error));
  }
  changes_->set_if_observed(true);
}

template <class Ready>
boost::asio::awaitable<std::optional<ClientError>> RunOutcome::wait_for(Ready ready) {
  // Watching starts before the first look, so a change between the look and the wait is seen.
  auto changes = changes_->observe();
  for (;;) {
    std::optional<std::optional<ClientError>> got;
    {
      std::lock_guard lock(mutex_);
      got = ready();
    }
    if (got) co_return std::move(*got);
    co_await changes->changed();
  }
}

boost::asio::awaitable<std::optional<ClientError>> RunOutcome::entered() {
  return wait_for([this]() -> std::optional<std::optional<ClientError>> {
    if (connected_) return std::optional<ClientError>();
    if (!end_) return std::nullopt;
    if (*end_) return *end_;
    return std::optional<ClientError>(ClientError{ErrorKind::ClientStopped, {}});
  });
}

boost::asio::awaitable<std::optional<ClientError>> RunOutcome::finished() {
  return wait_for([this]() -> std::optional<std::optional<ClientError>> { return end_; });
}

}  // namespace quvo::client
