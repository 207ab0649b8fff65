// The supervisor loop: one session at a time, the retry budget and its back-off arithmetic,
// and the guard that undoes run()'s effects on every exit, a dropped coroutine included.
#include "core/client/supervisor.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/relay_host.hpp"
#include "core/relay/accept.hpp"
#include "core/runtime/cancellation.hpp"

namespace quvo::client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr double kMaxWaitSeconds = 1e9;  // about 31 years; far inside the clock's range

double wall_clock_jitter() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.8;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return jitter_factor(static_cast<std::uint32_t>(ns));
}

// A plain function handing on the transport's own coroutine: a coroutine here would add a frame
// sized for both branches' copies to every connect that is in flight.
asio::awaitable<Result<transport::Transport>> default_connect(const ClientSettings& settings) {
  const transport::Endpoint& server = settings.endpoint;
  if (server.use_websocket)
    return transport::connect_websocket(*server.route, settings.user_agent, settings.origin, settings.tls_roots);
  return transport::connect_tcp(*server.route, settings.tls_roots);
}

void notify(ClientShared& shared, LifecycleNotice::Kind kind, std::string reason = {}) {
  shared.lifecycle_queue.try_push(LifecycleNotice{kind, std::move(reason)});
}

// Nothing can answer senders and RPC waiters once their session is gone: they learn it now
// instead of at their time-outs.
void end_session(ClientShared& shared) {
  shared.connected.store(false, std::memory_order_release);
  shared.set_outbound_sender(nullptr);
  shared.waiters.clear();
}

// Undoes run()'s effects however the supervisor ends: returned, failed to bind, or dropped
// by cancellation (which skips the orderly stop). `running` is cleared last, so a new run()
// cannot start while this one still clears `connected` behind it.
class RunGuard {
 public:
  explicit RunGuard(ClientShared& shared) : shared_(shared) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    relay_task.reset();
    shared_.set_ws_proxy_url(std::nullopt);
    end_session(shared_);
    shared_.running.store(false, std::memory_order_release);
  }

  std::optional<relay::AcceptTask> relay_task;

 private:
  ClientShared& shared_;
};

// The retry budget and the growing delay between attempts.
class Retries {
 public:
  explicit Retries(const ClientSettings& settings) : settings_(settings), delay_(settings.connection_delay) {}

  void failed() noexcept {
    if (attempts_ != std::numeric_limits<std::uint64_t>::max()) ++attempts_;
  }
  void reset() noexcept {
    attempts_ = 0;
    delay_ = settings_.connection_delay;
  }
  bool spent() const noexcept { return attempts_ >= settings_.max_retries; }
  // The attempts the budget saw fail in a row; with no budget at all, the one attempt allowed.
  std::uint64_t attempts() const noexcept { return attempts_ == 0 ? 1 : attempts_; }
  double delay() const noexcept { return delay_; }
  void grow() noexcept { delay_ = next_delay(delay_, settings_.connection_max_delay); }

 private:
  const ClientSettings& settings_;
  std::uint64_t attempts_ = 0;
  double delay_;
};

asio::awaitable<void> until_stopped(rt::WatchedFlag::Observer& stop) {
  for (;;) {
    const bool stopping = co_await stop.changed();
    if (stopping) co_return;
  }
}

asio::awaitable<void> sleep_for(Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The limit as it was given, in seconds: the text names the setting's own value.
ClientError attempt_timed_out(double limit_seconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", limit_seconds);
  return ClientError{ErrorKind::ConnectTimedOut, text};
}

// The transport, or nothing when a stop request came first: a stop never waits for a
// connection attempt. A peer that accepts and then says nothing (a proxy that never answers
// CONNECT, a server that never finishes its TLS or upgrade reply) costs one connect_timeout.
asio::awaitable<std::optional<Result<transport::Transport>>> connect_unless_stopped(
    const SupervisorOptions& opt, const ClientSettings& settings, rt::WatchedFlag::Observer& stop) {
  auto attempt = [&]() -> asio::awaitable<std::optional<Result<transport::Transport>>> {
    co_return co_await opt.connect(settings);
  };
  auto first = co_await (attempt() || until_stopped(stop) || sleep_for(to_duration(settings.connect_timeout)));
  if (first.index() == 1) co_return std::nullopt;
  if (first.index() == 2) co_return Result<transport::Transport>(fail(attempt_timed_out(settings.connect_timeout)));
  co_return std::move(std::get<0>(first));
}

// Sleeps `seconds` unless the stop signal changes; true when it changed to "stop".
asio::awaitable<bool> sleep_unless_stopped(double seconds, rt::WatchedFlag::Observer& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(seconds));
  auto first = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
  co_return first.index() == 1 && std::get<1>(first);
}

// Installs a new session's queue and says the client is connected. Requests made while no
// session ran are stale; the new session must not see them.
std::shared_ptr<OutboundQueue> open_session(ClientShared& shared) {
  while (shared.control_channel.try_pop()) {
  }
  auto queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
  shared.set_outbound_sender(queue);
  shared.counters.sessions.fetch_add(1, std::memory_order_relaxed);
  shared.counters.session_started.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  shared.connected.store(true, std::memory_order_release);
  notify(shared, LifecycleNotice::Kind::Connected);
  return queue;
}

// Ends a session: its senders and waiters learn it, a session that ended on request or lasted
// `stable_after` gives the whole retry budget back, and the notice says why it ended. Returns
// that reason.
std::string end_one_session(ClientShared& shared, const SessionEnd& end, Clock::duration lasted, Retries& retries) {
  std::string reason = "connection closed";
  bool requested = false;
  if (const auto* closed = std::get_if<SessionEnd::Closed>(&end.how))
    requested = !closed->failed;
  else
    reason = std::get<ClientError>(end.how).message();
  end_session(shared);
  if (requested || std::chrono::duration<double>(lasted).count() >= shared.settings.stable_after)
    retries.reset();
  else
    retries.failed();
  notify(shared, LifecycleNotice::Kind::Disconnected, reason);
  return reason;
}

ClientError gave_up(std::uint64_t attempts, std::string_view last_failure) {
  std::string detail = std::to_string(attempts) + (attempts == 1 ? " attempt: " : " attempts: ");
  detail.append(last_failure);
  return ClientError{ErrorKind::RetriesExhausted, std::move(detail)};
}

bool on_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// The supervisor and the sessions it awaits are the coroutine frames every idle client keeps, so
// it does its own strand check and awaits each session directly, without a coroutine between.
asio::awaitable<Result<RunEnd>> supervise(std::shared_ptr<ClientShared> shared, SupervisorOptions opt) {
  const auto executor = co_await asio::this_coro::executor;
  if (!on_strand(executor)) {
    // The session's reader and writer share state and must never run in parallel.
    auto result = co_await asio::co_spawn(asio::make_strand(executor), supervise(std::move(shared), std::move(opt)),
                                          asio::use_awaitable);
    co_return result;
  }
  if (shared->running.exchange(true, std::memory_order_acq_rel)) co_return fail(ErrorKind::AlreadyRunning);
  RunGuard guard(*shared);
  const ClientSettings& settings = shared->settings;
  if (!opt.jitter) opt.jitter = wall_clock_jitter;
  if (!opt.now) opt.now = [] { return Clock::now(); };
  if (!opt.connect) opt.connect = default_connect;

  // Watching starts before the bind, so a stop made while binding is not lost.
  auto stop = shared->shutdown_signal->observe();
  if (settings.ws_proxy_token) {
    auto opened = relay::Listener::open(executor, settings.ws_proxy_port, *settings.ws_proxy_token);
    if (!opened) co_return fail(std::move(opened).error());
    shared->set_ws_proxy_url(opened->url());
    guard.relay_task.emplace(relay::AcceptTask::start(executor, std::move(*opened), relay_host(shared)));
  }

  Retries retries(settings);
  std::string last_failure;  // the text of the last "disconnected" notice
  RunEnd end;
  while (!stop->value()) {
    if (const auto& route = settings.endpoint.route; !route) {
      // A URL or proxy setting that cannot work: the attempt fails as any other does, but no
      // later one would fare better, so the run ends with the error.
      notify(*shared, LifecycleNotice::Kind::Disconnected, route.error().message());
      notify(*shared, LifecycleNotice::Kind::Stopped);
      co_return fail(route.error());
    }
    // GCC 12 coroutine rules apply here (docs/decisions.md).
    auto connected = co_await connect_unless_stopped(opt, settings, *stop);
    const bool dropped = co_await rt::cancelled();
    if (dropped) co_return RunEnd{};  // a cancelled run() reports nothing
    if (!connected) break;

    if (!*connected) {
      retries.failed();
      last_failure = connected->error().message();
      notify(*shared, LifecycleNotice::Kind::Disconnected, last_failure);
    } else {
      const auto started = opt.now();
      auto queue = open_session(*shared);
      if (opt.on_connected) opt.on_connected();
      SessionEnd session = co_await run_session(shared, std::move(**connected), std::move(queue), opt.session);
      const bool dropped_in_session = co_await rt::cancelled();
      if (dropped_in_session) co_return RunEnd{};  // RunGuard undoes everything, no notice follows
      last_failure = end_one_session(*shared, session, std::max(Clock::duration::zero(), opt.now() - started), retries);
    }

    if (stop->value()) break;
    if (retries.spent()) {
      end.gave_up = gave_up(retries.attempts(), last_failure);
      break;
    }
    const double wait = std::max(0.001, retries.delay() * opt.jitter());
    if (opt.on_backoff) opt.on_backoff(wait);
    const bool stopped = co_await sleep_unless_stopped(wait, *stop);
    if (stopped) break;
    retries.grow();
  }

  end_session(*shared);
  notify(*shared, LifecycleNotice::Kind::Stopped);
  co_return end;
}

}  // namespace

double jitter_factor(std::uint32_t subsec_nanos) noexcept {
  return 0.8 + 0.4 * static_cast<double>(subsec_nanos % 1'000'000) / 1'000'000.0;
}

double next_delay(double current, double max_delay) noexcept {
  const double grown = current * 1.5;
  const double capped = max_delay < grown ? max_delay : grown;
  return std::isnan(capped) ? grown : capped;
}

std::chrono::steady_clock::duration to_duration(double seconds) noexcept {
  if (!(seconds > 0)) return Clock::duration::zero();
  if (seconds >= kMaxWaitSeconds) seconds = kMaxWaitSeconds;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<Result<RunEnd>> run_supervisor(std::shared_ptr<ClientShared> shared,
                                               const SupervisorOptions& options) {
  // The options are copied into the coroutine: the caller's may be a temporary.
  return supervise(std::move(shared), options);
}

}  // namespace quvo::client
