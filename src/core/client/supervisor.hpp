// The supervisor behind run(): opens the optional local endpoint, then connects, runs one session
// at a time, reports lifecycle notices and reconnects with a jittered, growing delay until a
// stop request or the retry budget ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/client/session.hpp"
#include "core/client/shared.hpp"
#include "core/result.hpp"
#include "core/transport/transport.hpp"

namespace quvo::client {

struct SupervisorOptions {
  SessionTimings session;
  // The factor in [0.8, 1.2) applied to one back-off wait; by default taken from the wall
  // clock's sub-second nanoseconds.
  std::function<double()> jitter;
  // The monotonic clock that measures how long a session lasted.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Opens one transport; by default plain TCP or WebSocket as the settings choose.
  std::function<asio::awaitable<Result<transport::Transport>>(const ClientSettings&)> connect;
  // Told each back-off wait (seconds) before it starts.
  std::function<void(double)> on_backoff;
  // Told each time a session has begun, after its "connected" notice.
  std::function<void()> on_connected;
};

// How a run ended that was not refused: stopped (a stop request, or the run dropped), or given
// up because the retry budget ran out.
struct RunEnd {
  // RetriesExhausted, "gave up after {n} attempt(s): {the last failure's text}", when given up.
  std::optional<ClientError> gave_up;
};

// Runs the supervisor to its end. Fails with AlreadyRunning (nothing touched), with IoFailed
// when the local endpoint's listener cannot be bound, or with the route's error when the
// settings can never connect; otherwise resolves once stopped or given up.
// Sessions run on a strand: the caller's, when it already runs on one, else a new one.
asio::awaitable<Result<RunEnd>> run_supervisor(std::shared_ptr<ClientShared> shared,
                                               const SupervisorOptions& options = {});

// 0.8 + 0.4 * (n mod 1000000) / 1000000 for the sub-second nanoseconds n.
double jitter_factor(std::uint32_t subsec_nanos) noexcept;
// The delay after `current` grows by half, capped at `max_delay` (uncapped if that gives NaN).
double next_delay(double current, double max_delay) noexcept;
// Seconds to a duration, saturating: never negative, never beyond about thirty years.
std::chrono::steady_clock::duration to_duration(double seconds) noexcept;

}  // namespace quvo::client
