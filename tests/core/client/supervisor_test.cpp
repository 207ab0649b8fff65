// The supervisor against real peers on 127.0.0.1: notices, back-off, the retry budget,
// stable sessions, stop requests at every stage, the local endpoint's listener and RunGuard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/client/supervisor.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::client;
using namespace quvo::testing;
using Clock = std::chrono::steady_clock;

// next_delay multiplies the current delay by 1.5 and clamps it to the cap. Each step feeds the
// last result back, so 5 becomes 7.5, then 11.25, and so on until 56.953125 × 1.5 ≈ 85.4 passes
// the cap and 60 is returned from then on.
TEST(Backoff, DelayGrowsByHalfUpToTheCap) {
  std::vector<double> seen;
  double d = 5.0;
  for (int i = 0; i < 8; ++i) seen.push_back(d = next_delay(d, 60.0));
  EXPECT_EQ(seen, (std::vector<double>{7.5, 11.25, 16.875, 25.3125, 37.96875, 56.953125, 60.0, 60.0}));
  EXPECT_EQ(next_delay(2.0, std::nan("")), 3.0);  // an unusable cap does not stop growth
  // 1.5e308 × 1.5 is past the largest double and becomes infinity; an infinite cap leaves it
  // infinite instead of clamping it to a finite value.
  EXPECT_TRUE(std::isinf(next_delay(1.5e308, std::numeric_limits<double>::infinity())));
}

// The cases fit a factor in [0.8, 1.2) that repeats every 1,000,000 ns: 1,000,000 gives the same
// 0.8 as 0, and 999,500,000 the same 1.0 as 500,000.
TEST(Backoff, JitterComesFromTheSubSecondNanoseconds) {
  EXPECT_DOUBLE_EQ(jitter_factor(0), 0.8);
  EXPECT_DOUBLE_EQ(jitter_factor(500'000), 1.0);
  EXPECT_DOUBLE_EQ(jitter_factor(1'000'000), 0.8);
  EXPECT_DOUBLE_EQ(jitter_factor(999'500'000), 1.0);
  EXPECT_LT(jitter_factor(999'999'999), 1.2);
}

TEST(Backoff, DurationsSaturate) {
  using std::chrono::seconds;
  // The cap is what 1e9 seconds converts to. Larger or infinite inputs return exactly that, while
  // NaN and negative seconds give zero.
  const auto cap = to_duration(1e9);
  EXPECT_EQ(to_duration(std::numeric_limits<double>::infinity()), cap);
  EXPECT_EQ(to_duration(1e300), cap);
  // 1e9 s is about 31.7 years, so this only shows that the cap lies past 30 years.
  EXPECT_GT(cap, seconds(365LL * 24 * 3600 * 30));
  EXPECT_EQ(to_duration(std::nan("")), Clock::duration::zero());
  EXPECT_EQ(to_duration(-1.0), Clock::duration::zero());
  EXPECT_EQ(to_duration(0.25), std::chrono::milliseconds(250));
}

// A peer that accepts and then closes at once, or keeps every connection open.
class Server {
 public:
  enum class Mode { CloseAtOnce, Hold };
  // The accept loop is spawned detached on the caller's io_context, so it only makes progress
  // while a test drives that context.
  Server(asio::io_context& io, Mode mode) : listener_(io), mode_(mode) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  // Appends the same path suffix that refused_url uses, so both kinds of peer give the same
  // endpoint form.
  std::string url() const { return listener_.url("tcp") + "/x7q-"; }
  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto s = co_await listener_.accept();
      // Counts every connection in both modes; tests compare it with the number of attempts that
      // reached the peer.
      ++accepted_;
      if (mode_ == Mode::CloseAtOnce) {
        // Shutting down both directions before closing gives the client an orderly end of stream,
        // which the tests see reported as "connection closed".
        s.shutdown(tcp::socket::shutdown_both);
        s.close();
      } else {
        // Held sockets stay open as long as the Server lives, so a session on a Hold peer ends
        // only when the client side ends it.
        held_.push_back(std::move(s));
      }
    }
  }
  Listener listener_;
  Mode mode_;
  int accepted_ = 0;
  std::vector<tcp::socket> held_;
};

// The listener is destroyed on return, so nothing listens on its port any more and a connect to it
// is refused.
std::string refused_url(asio::io_context& io) {
  Listener gone(io);
  return gone.url("tcp") + "/x7q-";
}

class SupervisorTest : public ::testing::Test {
 protected:
  // The defaults give a 0.01 s back-off and a 1 s ceiling. They allow 50 attempts and set
  // stable_after to 1000 s, which these tests never reach, so sessions reset nothing unless a test
  // overrides it.
  std::shared_ptr<ClientShared> make(const std::string& url, double delay = 0.01, std::uint64_t max_retries = 50,
                                     double stable_after = 1000.0) {
    ClientSettings s;
    s.endpoint = transport::read_endpoint(url, std::nullopt, false);
    s.connection_delay = delay;
    s.connection_max_delay = 1.0;
    s.max_retries = max_retries;
    s.stable_after = stable_after;
    return make(std::move(s));
  }
  std::shared_ptr<ClientShared> make(ClientSettings s) { return std::make_shared<ClientShared>(std::move(s), 16); }

  SupervisorOptions options() {
    SupervisorOptions o;
    // A fixed jitter of 1.0 makes each recorded back-off equal the plain delay, so expected values
    // can be written exactly, such as 0.01 and 0.015.
    o.jitter = [] { return 1.0; };
    // Each back-off wait is logged in seconds, in order, into backoffs.
    o.on_backoff = [this](double s) { backoffs.push_back(s); };
    return o;
  }

  std::future<std::optional<Result<RunEnd>>> start(const std::shared_ptr<ClientShared>& shared,
                                                 const SupervisorOptions& o) {
    // Nothing runs until io is driven; finish and await_notices do that driving.
    return spawn(io, run_supervisor(shared, o));
  }

  // Drains the lifecycle queue into `notices` as "connected", "disconnected: why", "stopped".
  void collect(ClientShared& shared) {
    // try_pop does not block, so this takes only what is queued right now.
    while (auto n = shared.lifecycle_queue.try_pop()) {
      switch (n->kind) {
        case LifecycleNotice::Kind::Connected: notices.push_back("connected"); break;
        case LifecycleNotice::Kind::Disconnected: notices.push_back("disconnected: " + n->reason); break;
        case LifecycleNotice::Kind::Stopped: notices.push_back("stopped"); break;
      }
    }
  }

  // Runs the loop until `count` notices were seen; bounded.
  void await_notices(ClientShared& shared, std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    // Collecting before the first check lets notices that are already queued meet the count
    // without running the loop.
    for (collect(shared); notices.size() < count; collect(shared)) {
      if (Clock::now() > deadline) throw std::runtime_error("notices did not arrive");
      // run_one_for leaves the context stopped once it runs out of work, and a stopped context
      // returns at once until restart is called.
      io.restart();
      io.run_one_for(2ms);
    }
  }

  // "ok" for a run stopped on request, else the text of what ended it (given up, or refused).
  std::string finish(std::future<std::optional<Result<RunEnd>>>& f, std::chrono::milliseconds limit = 5000ms) {
    wait_ready(io, f, limit);
    // An error Result is a run refused outright; gave_up inside a successful RunEnd marks a spent
    // retry budget.
    auto r = std::move(*f.get());
    if (!r) return r.error().message();
    return r->gave_up ? r->gave_up->message() : "ok";
  }

  asio::io_context io;
  std::vector<std::string> notices;
  std::vector<double> backoffs;
};

TEST_F(SupervisorTest, RefusedConnectionsSpendTheRetryBudget) {
  // Three attempts against a port nobody listens on. The connection never opens, yet each failure
  // still queues a "disconnected" notice.
  auto shared = make(refused_url(io), 0.01, 3);
  auto run = start(shared, options());
  EXPECT_EQ(finish(run), "gave up after 3 attempts: I/O error: Connection refused");
  collect(*shared);
  const std::string refused = "disconnected: I/O error: Connection refused";
  EXPECT_EQ(notices, (std::vector<std::string>{refused, refused, refused, "stopped"}));
  // Three attempts need two waits, with none after the last: 0.01 s, then 0.01 × 1.5 = 0.015 s.
  EXPECT_EQ(backoffs, (std::vector<double>{0.01, 0.015}));
  EXPECT_FALSE(shared->running);
}

TEST_F(SupervisorTest, BackoffWaitsAreReallyWaited) {
  auto shared = make(refused_url(io), 0.04, 3);
  auto o = options();
  std::vector<Clock::time_point> attempts;
  o.connect = [&](const ClientSettings& s) -> asio::awaitable<Result<transport::Transport>> {
    // Timestamping each attempt shows that the back-off is really waited on a timer, not only
    // logged.
    attempts.push_back(Clock::now());
    co_return co_await transport::connect_tcp(*s.endpoint.route);
  };
  auto run = start(shared, o);
  EXPECT_EQ(finish(run), "gave up after 3 attempts: I/O error: Connection refused");
  ASSERT_EQ(attempts.size(), 3u);
  // With a delay of 0.04 and jitter 1.0, the gaps are at least 0.04 s and then 0.04 × 1.5 = 0.06
  // s.
  EXPECT_GE(attempts[1] - attempts[0], 40ms);
  EXPECT_GE(attempts[2] - attempts[1], 60ms);
}

TEST_F(SupervisorTest, SessionsThatEndCountAgainstTheBudget) {
  Server server(io, Server::Mode::CloseAtOnce);
  auto shared = make(server.url(), 0.01, 2);
  auto o = options();
  int sessions = 0;
  o.on_connected = [&] {
    collect(*shared);
    EXPECT_EQ(notices.back(), "connected");  // told after the notice
    ++sessions;
  };
  auto run = start(shared, o);
  // Each session that opens and then closes uses one attempt, so a budget of 2 ends after two
  // sessions.
  EXPECT_EQ(finish(run), "gave up after 2 attempts: connection closed");
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"connected", "disconnected: connection closed", "connected",
                                               "disconnected: connection closed", "stopped"}));
  EXPECT_EQ(sessions, 2);
}

TEST_F(SupervisorTest, NoRetriesStopsAfterTheFirstSession) {
  Server server(io, Server::Mode::CloseAtOnce);
  // A max_retries of 0 still lets the first attempt run; with no retry left there is no back-off.
  auto shared = make(server.url(), 0.01, 0);
  auto run = start(shared, options());
  EXPECT_EQ(finish(run), "gave up after 1 attempt: connection closed");  // the one attempt allowed
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"connected", "disconnected: connection closed", "stopped"}));
  EXPECT_TRUE(backoffs.empty());
}

TEST_F(SupervisorTest, StableSessionsResetTheCounter) {
  Server server(io, Server::Mode::CloseAtOnce);
  auto shared = make(server.url(), 0.01, 1, 60.0);
  auto o = options();
  // The counter is shared through a pointer, so every copy of the now callback advances one clock.
  // Readings are 100 s apart, so with stable_after 60 each session counts as stable.
  auto ticks = std::make_shared<int>(0);
  o.now = [ticks] { return Clock::time_point() + std::chrono::seconds(100) * (*ticks)++; };  // every session "lasts" 100 s
  auto run = start(shared, o);
  // Six notices are three connect/disconnect pairs, which max_retries 1 allows only if stable
  // sessions reset the count each time.
  await_notices(*shared, 6);
  shared->request_shutdown();
  EXPECT_EQ(finish(run), "ok");
  ASSERT_GE(backoffs.size(), 3u);
  // A reset also restarts the delay, so no back-off grows past the first 0.01 s.
  for (double b : backoffs) EXPECT_EQ(b, 0.01);
}

TEST_F(SupervisorTest, DisconnectRequestsCountOnlyWhenFailed) {
  Server server(io, Server::Mode::Hold);
  auto shared = make(server.url(), 0.01, 10);
  auto run = start(shared, options());

  await_notices(*shared, 1);
  EXPECT_TRUE(shared->connected);
  // The reservation comes first because register_waiter turns a reserved place into a waiter,
  // which the session's end must then release.
  ASSERT_TRUE(shared->waiters.try_reserve(10));
  auto waiter = shared->waiters.register_waiter("cmd");
  // A disconnect requested with true counts as a failure: it costs a retry and grows the next
  // back-off.
  shared->request_disconnect(true);
  await_notices(*shared, 2);
  EXPECT_FALSE(shared->connected);
  EXPECT_EQ(shared->outbound_sender(), nullptr);
  EXPECT_EQ(shared->waiters.pending(), 0u);  // pending RPCs were told at the session's end

  await_notices(*shared, 3);
  shared->request_disconnect(true);
  await_notices(*shared, 5);
  // A disconnect requested with false is not a failure, so the delay starts over at 0.01 s.
  shared->request_disconnect(false);
  await_notices(*shared, 7);
  shared->request_shutdown();
  EXPECT_EQ(finish(run), "ok");
  collect(*shared);
  // The first failed disconnect waits 0.01 s and the second grows the wait to 0.015 s. The
  // non-failed one resets it to 0.01 s, and four sessions in all reached the peer.
  EXPECT_EQ(backoffs, (std::vector<double>{0.01, 0.015, 0.01}));
  EXPECT_EQ(notices.back(), "stopped");
  EXPECT_EQ(server.accepted(), 4);
}

TEST_F(SupervisorTest, ShutdownEndsABackoffWaitAtOnce) {
  // A 30 s first delay leaves the run sitting in its back-off wait after the first refused
  // attempt.
  auto shared = make(refused_url(io), 30.0, 5);
  auto run = start(shared, options());
  await_notices(*shared, 1);
  shared->request_shutdown();
  // The 1000 ms limit is far shorter than the 30 s wait, so the shutdown request itself must end
  // the wait.
  EXPECT_EQ(finish(run, 1000ms), "ok");
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"disconnected: I/O error: Connection refused", "stopped"}));
}

TEST_F(SupervisorTest, ShutdownAbandonsAConnectionAttemptInFlight) {
  // connect is replaced below, so this host name is never resolved.
  auto shared = make("tcp://x7q-unused:1");
  auto o = options();
  o.connect = [](const ClientSettings&) -> asio::awaitable<Result<transport::Transport>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);  // a handshake that never answers
    co_return fail(ErrorKind::IoFailed, "unreachable");
  };
  auto run = start(shared, o);
  settle(io);  // the supervisor now watches the signal and waits on the attempt
  shared->request_shutdown();
  EXPECT_EQ(finish(run, 1000ms), "ok");
  collect(*shared);
  // An attempt abandoned by shutdown never connected, so no "disconnected" notice comes before
  // "stopped".
  EXPECT_EQ(notices, (std::vector<std::string>{"stopped"}));
}

// Peers that accept and then say nothing, at each step of an attempt that waits for an
// answer: the attempt ends at its limit as an I/O error and is retried like any failed one.
struct Stall {
  const char* name;
  const char* url;    // "{port}" stands for the silent peer's port
  const char* proxy;  // likewise; none when null
};

class AttemptLimit : public SupervisorTest, public ::testing::WithParamInterface<Stall> {
 protected:
  static std::string at(std::string text, std::uint16_t port) {
    // Only the first "{port}" is replaced; 6 is the length of that placeholder.
    if (auto p = text.find("{port}"); p != std::string::npos) text.replace(p, 6, std::to_string(port));
    return text;
  }
  // This allows two attempts with a 0.01 s back-off. The 30 s default limit is only hit when a
  // test passes a shorter one.
  std::shared_ptr<ClientShared> silent_client(const Stall& c, std::uint16_t port, double connect_timeout = 30.0) {
    ClientSettings s;
    s.connect_timeout = connect_timeout;
    s.endpoint = transport::read_endpoint(at(c.url, port), c.proxy ? std::optional(at(c.proxy, port)) : std::nullopt,
                                          false);
    s.connection_delay = 0.01;
    s.max_retries = 2;
    return make(std::move(s));
  }
};

TEST_P(AttemptLimit, SilentPeerCostsOneLimitPerAttempt) {
  Server silent(io, Server::Mode::Hold);
  // The 0.15 s limit ends each stalled attempt quickly: two attempts plus one back-off take about
  // 0.3 s, well under the 3000 ms finish limit.
  auto shared = silent_client(GetParam(), silent.port(), 0.15);
  auto run = start(shared, options());
  EXPECT_EQ(finish(run, 3000ms), "gave up after 2 attempts: I/O error: connection attempt timed out after 0.15 s");
  collect(*shared);
  const std::string timed_out = "disconnected: I/O error: connection attempt timed out after 0.15 s";
  EXPECT_EQ(notices, (std::vector<std::string>{timed_out, timed_out, "stopped"}));
  // Each attempt reaches the silent peer once, whether that peer is the target or the proxy.
  EXPECT_EQ(silent.accepted(), 2);
}

// In the ws and wss cases the silent peer is the target itself. In the others it is the proxy, so
// the named target host is never contacted directly.
INSTANTIATE_TEST_SUITE_P(
    Steps, AttemptLimit,
    ::testing::Values(Stall{"Upgrade", "ws://127.0.0.1:{port}/", nullptr},
                      Stall{"TlsHandshake", "wss://127.0.0.1:{port}/", nullptr},
                      Stall{"HttpProxyAnswer", "tcp://x7q-game.example:1", "127.0.0.1:{port}"},
                      Stall{"Socks5ProxyAnswer", "ws://game.example/", "socks5://127.0.0.1:{port}"},
                      Stall{"HttpsProxyTlsHandshake", "wss://game.example/", "https://127.0.0.1:{port}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttemptLimit, ShutdownEndsAStalledHandshakeAtOnce) {
  Server silent(io, Server::Mode::Hold);
  auto shared = silent_client(Stall{"", "wss://127.0.0.1:{port}/", nullptr}, silent.port());
  auto run = start(shared, options());  // the default limit, far beyond this test
  // Pumps in 2 ms slices until the peer has accepted, so the shutdown below lands while the TLS
  // handshake is still waiting.
  for (int i = 0; i < 1000 && silent.accepted() == 0; ++i) pump(io, 2ms);
  ASSERT_EQ(silent.accepted(), 1);
  shared->request_shutdown();
  EXPECT_EQ(finish(run, 1000ms), "ok");
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"stopped"}));
}

TEST_F(SupervisorTest, StopRaisedAsTheConnectionCompletesIsNotMissed) {
  Server server(io, Server::Mode::Hold);  // never closes on its own
  auto shared = make(server.url());
  auto o = options();
  o.connect = [&](const ClientSettings& s) -> asio::awaitable<Result<transport::Transport>> {
    auto t = co_await transport::connect_tcp(*s.endpoint.route);
    // The shutdown is raised after the transport exists but before the supervisor has received it.
    shared->request_shutdown();
    co_return t;
  };
  auto run = start(shared, o);
  EXPECT_EQ(finish(run, 2000ms), "ok");
  collect(*shared);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), "stopped");
  // Either outcome passes. If the stop is seen before the session is announced, only "stopped"
  // appears; if just after, a full connect/disconnect pair comes first.
  if (notices.size() > 1)
    EXPECT_EQ(notices, (std::vector<std::string>{"connected", "disconnected: connection closed", "stopped"}));
}

TEST_F(SupervisorTest, RequestsMadeWithoutASessionAreDiscarded) {
  Server server(io, Server::Mode::Hold);
  auto shared = make(server.url());
  shared->request_disconnect(true);
  shared->request_shutdown();  // nobody watches yet: only its disconnect request is queued
  auto run = start(shared, options());
  await_notices(*shared, 1);
  // Gives any leftover request 100 ms in which it could have ended the session.
  pump(io, 100ms);
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"connected"}));
  EXPECT_TRUE(shared->connected);
  shared->request_shutdown();
  EXPECT_EQ(finish(run), "ok");
}

TEST_F(SupervisorTest, SecondRunIsRefusedAndLeavesTheFirstAlone) {
  Server server(io, Server::Mode::Hold);
  auto shared = make(server.url());
  auto first = start(shared, options());
  await_notices(*shared, 1);
  auto second = start(shared, options());
  EXPECT_EQ(finish(second), "client already running");
  // The refused run leaves running and connected as the first run set them.
  EXPECT_TRUE(shared->running);
  EXPECT_TRUE(shared->connected);
  shared->request_shutdown();
  EXPECT_EQ(finish(first), "ok");
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"connected", "disconnected: connection closed", "stopped"}));
}

TEST_F(SupervisorTest, RunAfterShutdownStopsWithoutConnecting) {
  Server server(io, Server::Mode::Hold);
  auto shared = make(server.url());
  auto first = start(shared, options());
  await_notices(*shared, 1);
  shared->request_shutdown();
  EXPECT_EQ(finish(first), "ok");
  collect(*shared);
  notices.clear();
  // The earlier shutdown request is still in effect, so the new run stops at once.
  auto again = start(shared, options());
  EXPECT_EQ(finish(again), "ok");
  collect(*shared);
  EXPECT_EQ(notices, (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SupervisorTest, LocalEndpointListenerLivesExactlyAsLongAsRun) {
  Server server(io, Server::Mode::Hold);
  ClientSettings s;
  s.endpoint = transport::read_endpoint(server.url(), std::nullopt, false);
  s.ws_proxy_token = "tok-1";
  // Port 0 lets the system pick a free port, which the test then reads back from the advertised
  // URL.
  s.ws_proxy_port = 0;
  auto shared = make(std::move(s));
  auto run = start(shared, options());
  await_notices(*shared, 1);
  auto url = shared->ws_proxy_url();
  ASSERT_TRUE(url.has_value());
  const std::string prefix = "ws://127.0.0.1:";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  const auto colon_end = url->find("/?token=tok-1");
  ASSERT_NE(colon_end, std::string::npos);
  const int port = std::stoi(url->substr(prefix.size(), colon_end - prefix.size()));
  EXPECT_GT(port, 0);
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();

  shared->request_shutdown();
  EXPECT_EQ(finish(run), "ok");
  EXPECT_FALSE(shared->ws_proxy_url().has_value());
  tcp::socket late(io);
  // After the run ends the listener is closed, so the same port refuses.
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(SupervisorTest, LocalEndpointBindFailureFailsRunAndUndoesIt) {
  Listener taken(io);
  ClientSettings s;
  s.endpoint = transport::read_endpoint("tcp://x7q-unused:1", std::nullopt, false);
  s.ws_proxy_token = "tok";
  s.ws_proxy_port = taken.port();
  auto shared = make(std::move(s));
  auto run = start(shared, options());
  // This is an error from the run itself, not gave_up, because no connection attempt is made.
  EXPECT_EQ(finish(run), "I/O error: Address already in use");
  collect(*shared);
  // A failed start queues no notices, not even "stopped".
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(shared->running);
  EXPECT_FALSE(shared->ws_proxy_url().has_value());
}

enum class Stage { Connecting, InSession, BackingOff };

class SupervisorCancel : public SupervisorTest, public ::testing::WithParamInterface<Stage> {};

// The run is cancelled from outside with a terminal cancellation signal, at each of three stages,
// while a local endpoint listener is up.
TEST_P(SupervisorCancel, CancellingRunUndoesItsEffectsWithoutNotices) {
  Server server(io, Server::Mode::Hold);
  ClientSettings s;
  // BackingOff uses a refused port, so after the first notice the run sits in its 30 s wait; the
  // other stages use the Hold peer.
  const std::string url = GetParam() == Stage::BackingOff ? refused_url(io) : server.url();
  s.endpoint = transport::read_endpoint(url, std::nullopt, false);
  s.connection_delay = 30.0;
  s.ws_proxy_token = "tok";
  s.ws_proxy_port = 0;
  auto shared = make(std::move(s));
  auto o = options();
  if (GetParam() == Stage::Connecting) {
    o.connect = [](const ClientSettings&) -> asio::awaitable<Result<transport::Transport>> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return fail(ErrorKind::IoFailed, "unreachable");
    };
  }
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(io, run_supervisor(shared, o),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<RunEnd>) { done = true; }));
  // A connect that never answers produces no notice, so the Connecting stage lets the loop settle
  // instead.
  if (GetParam() == Stage::Connecting)
    settle(io);
  else
    await_notices(*shared, 1);
  // Snapshot taken before cancelling; cancellation must add no notices.
  const auto before = notices;
  ASSERT_TRUE(shared->ws_proxy_url().has_value());
  cancel.emit(asio::cancellation_type::terminal);
  const auto deadline = Clock::now() + 2s;
  while (!done && Clock::now() < deadline) pump(io, 2ms);
  ASSERT_TRUE(done);
  collect(*shared);
  EXPECT_EQ(notices, before);  // nothing more, not even "stopped"
  EXPECT_FALSE(shared->running);
  EXPECT_FALSE(shared->connected);
  EXPECT_FALSE(shared->ws_proxy_url().has_value());
  EXPECT_EQ(shared->outbound_sender(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stages, SupervisorCancel,
                         ::testing::Values(Stage::Connecting, Stage::InSession, Stage::BackingOff));

// A huge delay with an infinite cap: the timer must take a saturated duration instead of
// overflowing the conversion.
TEST_F(SupervisorTest, UnboundedDelaysSaturateInsteadOfOverflowing) {
  ClientSettings s;
  s.endpoint = transport::read_endpoint(refused_url(io), std::nullopt, false);
  s.connection_delay = 1.5e308;
  s.connection_max_delay = std::numeric_limits<double>::infinity();
  s.max_retries = 10;
  s.stable_after = 60;
  auto shared = make(std::move(s));
  auto run = start(shared, options());
  for (std::size_t n = 1; n <= 3; ++n) {
    const auto deadline = Clock::now() + 2s;
    while (backoffs.size() < n && Clock::now() < deadline) pump(io, 2ms);
    ASSERT_EQ(backoffs.size(), n);
    pump(io, 10ms);
    shared->shutdown_signal->set_if_observed(false);  // a change that keeps "run" ends the wait early
  }
  shared->request_shutdown();
  EXPECT_EQ(finish(run, 1000ms), "ok");
  // 1.5e308 × 1.5 overflows to infinity, and infinity × 1.5 stays infinity.
  EXPECT_EQ(backoffs[0], 1.5e308);
  EXPECT_TRUE(std::isinf(backoffs[1]));
  EXPECT_TRUE(std::isinf(backoffs[2]));
}

}  // namespace
