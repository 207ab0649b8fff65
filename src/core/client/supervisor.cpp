// The supervisor loop, its back-off arithmetic and the guard that undoes run()'s effects on
// every exit, a dropped coroutine included.
#include "core/client/supervisor.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quvo::client {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr double kMaxWaitSeconds = 1e9;  // about 31 years; far inside the clock's range

double wall_clock_jitter() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.8;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  return jitter_factor(static_cast<std::uint32_t>(ns));
}

asio::awaitable<Result<transport::Transport>> default_connect(const ClientSettings& settings) {
  if (settings.use_websocket)
    co_return fail(ErrorKind::WebSocketFailed, "the WebSocket transport is not available yet");
  co_return co_await transport::connect_tcp(settings.url, settings.proxy);
}

void notify(ClientShared& shared, LifecycleNotice::Kind kind, std::string reason = {}) {
  shared.lifecycle_queue.try_push(LifecycleNotice{kind, std::move(reason)});
}

// Undoes run()'s effects however the supervisor ends: returned, failed to bind, or dropped
// by cancellation. `running` is cleared last, so a new run() cannot start while this one
// still clears `connected` behind it.
class RunGuard {
 public:
  explicit RunGuard(ClientShared& shared) : shared_(shared) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (listener) {
      boost::system::error_code ignored;
      listener->close(ignored);
    }
    shared_.set_ws_proxy_url(std::nullopt);
    shared_.connected.store(false, std::memory_order_release);
    // Nothing can answer these once the supervisor is gone (a cancelled run() skips the
    // orderly stop): senders and RPC waiters learn it now instead of at their time-outs.
    shared_.set_outbound_sender(nullptr);
    shared_.waiters.clear();
    shared_.running.store(false, std::memory_order_release);
  }

  std::optional<tcp::acceptor> listener;

 private:
  ClientShared& shared_;
};

// Binds 127.0.0.1:`port` for the local proxy, trying every resolved address in order.
Result<tcp::acceptor> bind_local_proxy(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = resolver.resolve("127.0.0.1", std::to_string(port), tcp::resolver::numeric_host, ec);
  if (ec) return fail(ErrorKind::IoFailed, ec.message());
  if (results.empty()) return fail(ErrorKind::IoFailed, "could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), last);
    if (!last) acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(ep, last);
    if (!last) acceptor.listen(128, last);
    if (!last) return acceptor;
  }
  return fail(ErrorKind::IoFailed, last.message());
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> until_stopped(rt::WatchedFlag::Observer& stop) {
  for (;;) {
    const bool stopping = co_await stop.changed();
    if (stopping) co_return;
  }
}

// The transport, or nothing when a stop request came first: a stop never waits for a
// connection attempt (a TLS or proxy handshake can take as long as the peer likes).
asio::awaitable<std::optional<Result<transport::Transport>>> connect_unless_stopped(
    const SupervisorOptions& opt, const ClientSettings& settings, rt::WatchedFlag::Observer& stop) {
  auto attempt = [&]() -> asio::awaitable<std::optional<Result<transport::Transport>>> {
    co_return co_await opt.connect(settings);
  };
  auto first = co_await (attempt() || until_stopped(stop));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Sleeps `seconds` unless the stop signal changes; true when it changed to "stop".
asio::awaitable<bool> sleep_unless_stopped(double seconds, rt::WatchedFlag::Observer& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(to_duration(seconds));
  auto first = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
  co_return first.index() == 1 && std::get<1>(first);
}

asio::awaitable<Result<void>> supervise(std::shared_ptr<ClientShared> shared, SupervisorOptions opt) {
  if (shared->running.exchange(true, std::memory_order_acq_rel)) co_return fail(ErrorKind::AlreadyRunning);
  RunGuard guard(*shared);
  const ClientSettings& settings = shared->settings;
  if (!opt.jitter) opt.jitter = wall_clock_jitter;
  if (!opt.now) opt.now = [] { return Clock::now(); };
  if (!opt.connect) opt.connect = default_connect;

  // Watching starts before the bind, so a stop made while binding is not lost.
  auto stop = shared->shutdown_signal->observe();

  if (settings.ws_proxy_token) {
    auto bound = bind_local_proxy(co_await asio::this_coro::executor, settings.ws_proxy_port);
    if (!bound) co_return fail(std::move(bound).error());
    boost::system::error_code ec;
    const auto local = bound->local_endpoint(ec);
    if (ec) co_return fail(ErrorKind::IoFailed, ec.message());
    guard.listener.emplace(std::move(*bound));
    shared->set_ws_proxy_url("ws://127.0.0.1:" + std::to_string(local.port()) + "/?token=" + *settings.ws_proxy_token);
  }

  std::uint64_t attempts = 0;
  double delay = settings.connection_delay;
  auto count_failure = [&] {
    if (attempts != std::numeric_limits<std::uint64_t>::max()) ++attempts;
  };

  while (!stop->value()) {
    // co_await stays out of conditions throughout: GCC 12 miscompiles it there.
    auto connected = co_await connect_unless_stopped(opt, settings, *stop);
    const bool dropped = co_await cancelled();
    if (dropped) co_return Result<void>{};  // a cancelled run() reports nothing
    if (!connected) break;

    if (!*connected) {
      count_failure();
      notify(*shared, LifecycleNotice::Kind::Disconnected, connected->error().message());
    } else {
      const auto started = opt.now();
      // Requests made while no session ran are stale; the new session must not see them.
      while (shared->control_channel.try_pop()) {
      }
      auto queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
      shared->set_outbound_sender(queue);
      shared->connected.store(true, std::memory_order_release);
      notify(*shared, LifecycleNotice::Kind::Connected);

      SessionEnd end = co_await run_session(shared, std::move(**connected), queue, opt.session);
      const bool dropped_in_session = co_await cancelled();
      if (dropped_in_session) co_return Result<void>{};

      std::string reason = "connection closed";
      bool reset = false;
      if (auto* closed = std::get_if<SessionEnd::Closed>(&end.how))
        reset = !closed->failed;
      else
        reason = std::get<ClientError>(end.how).message();

      shared->connected.store(false, std::memory_order_release);
      shared->set_outbound_sender(nullptr);
      shared->waiters.clear();

      const auto elapsed = std::max(Clock::duration::zero(), opt.now() - started);
      if (reset || std::chrono::duration<double>(elapsed).count() >= settings.stable_after) {
        attempts = 0;
        delay = settings.connection_delay;
      } else {
        count_failure();
      }
      notify(*shared, LifecycleNotice::Kind::Disconnected, std::move(reason));
    }

    if (stop->value() || attempts >= settings.max_retries) break;
    const double wait = std::max(0.001, delay * opt.jitter());
    if (opt.on_backoff) opt.on_backoff(wait);
    const bool stopped = co_await sleep_unless_stopped(wait, *stop);
    if (stopped) break;
    delay = next_delay(delay, settings.connection_max_delay);
  }

  shared->connected.store(false, std::memory_order_release);
  shared->set_outbound_sender(nullptr);
  shared->waiters.clear();
  notify(*shared, LifecycleNotice::Kind::Stopped);
  co_return Result<void>{};
}

bool on_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::awaitable<Result<void>> supervise_on_strand(std::shared_ptr<ClientShared> shared, SupervisorOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  if (on_strand(ex)) co_return co_await supervise(std::move(shared), std::move(opt));
  // The session's reader and writer share state and must never run in parallel.
  co_return co_await asio::co_spawn(asio::make_strand(ex), supervise(std::move(shared), std::move(opt)),
                                    asio::use_awaitable);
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

asio::awaitable<Result<void>> run_supervisor(std::shared_ptr<ClientShared> shared, const SupervisorOptions& options) {
  // The options are copied into the coroutine: the caller's may be a temporary.
  return supervise_on_strand(std::move(shared), options);
}

}  // namespace quvo::client
