// RPC calls end to end through the real outbound queue and inbound dispatch: a session
// coroutine pops what call_rpc sends, acknowledges it, and feeds scripted replies back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/client/dispatch.hpp"
#include "core/client/rpc.hpp"
#include "core/json/reader.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quvo;
using namespace quvo::client;

namespace {

// Every polling helper and await_bounded stops at this bound, so a broken call fails the test
// instead of hanging it.
constexpr auto kBound = 5s;  // every wait in these tests ends by then

// Builds an expected value from literal JSON, so results are compared as json::Value and not as
// text.
json::Value J(std::string_view text) { return std::move(*json::parse(text)); }

template <class T>
T await_bounded(std::future<T>& f) {
  // A std::runtime_error thrown here makes gtest fail the test; get() below also rethrows any
  // exception the call's coroutine ended with.
  if (f.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("call hung");
  return f.get();
}

bool timed_out(const RpcOutcome& out) {
  // Only a ClientError of kind RpcTimeout counts; a value, a rejection or RpcSent all give false.
  const auto* error = std::get_if<ClientError>(&out);
  return error && error->kind == ErrorKind::RpcTimeout;
}

// What the session does with each written text: its acknowledgement and any replies.
struct Script {
  // A default-constructed SendAck is the success acknowledgement: the session skips the replies
  // whenever the ack tests true, as the failing ack in
  // SendFailuresReturnTheSendErrorAndLeaveNoWaiter does.
  std::function<SendAck(const std::string&)> ack = [](const std::string&) { return SendAck(); };
  // With no replies a call stays pending until the test delivers something or its deadline passes.
  std::function<std::vector<std::string>(const std::string&)> replies = [](const std::string&) {
    return std::vector<std::string>{};
  };
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads run io_, so call_rpc, the session and dispatch can run in parallel; guard_ keeps
    // run() from returning while io_ is idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (client_) {
      // The session sees the closed queue as an empty pop and returns; clearing the waiters then
      // ends any call still waiting as NotConnected.
      client_->set_outbound_sender(nullptr);  // ends the session coroutine
      client_->waiters.clear();
    }
    guard_.reset();
    // A removed deadline leaves the shared timer armed until its time: stop rather than wait.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A connected client whose session answers by `script`.
  void start(Script script, std::uint64_t rpc_qsize = 20000,
             std::unordered_map<std::int32_t, std::string> error_codes = {}) {
    ClientSettings s;
    s.server_header = "srv";
    // Error codes outside this set, such as 114 in RpcRejections, come back as an RpcRejection
    // rather than a value.
    s.ok_error_codes = {0, 453};
    s.rpc_qsize = rpc_qsize;
    s.error_codes = std::move(error_codes);
    client_ = std::make_shared<ClientShared>(std::move(s), 100);
    auto queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
    // Registering the queue and setting connected are both needed; a call on a client that is not
    // connected returns NotConnected without writing anything.
    client_->set_outbound_sender(queue);
    client_->connected.store(true);
    // Detached: the session lives until TearDown or the test closes the sender, and its end is
    // never awaited.
    asio::co_spawn(io_, session(client_, queue, std::move(script)), asio::detached);
  }

  asio::awaitable<void> session(std::shared_ptr<ClientShared> c, std::shared_ptr<OutboundQueue> q, Script script) {
    for (;;) {
      // An empty optional means the queue was closed, which is the only way this loop ends.
      std::optional<OutboundItem> item = co_await q->pop();
      if (!item) co_return;
      {
        // The lock is needed because written() reads this list from the test thread while the io_
        // threads append to it.
        std::lock_guard lock(mutex_);
        written_.push_back(*item->text);
      }
      SendAck ack = script.ack(*item->text);
      // Items pushed without an acknowledgement channel are recorded and answered but nobody is
      // told how they were sent.
      if (item->ack) item->ack->send(ack);
      if (ack) continue;
      // Replies go through dispatch_inbound, the same path text from the transport takes, and only
      // after the ack has been sent.
      for (auto& reply : script.replies(*item->text)) dispatch_inbound(*c, make_text(std::move(reply)));
    }
  }

  std::future<RpcOutcome> call(std::string command, std::optional<std::string> expect = std::nullopt,
                               double timeout = 5.0, bool sync = true) {
    std::optional<std::string_view> ev;
    if (expect) ev = *expect;
    // The call runs on io_ and its RpcOutcome arrives through a future, so the test thread blocks
    // only in await_bounded.
    return asio::co_spawn(io_, call_rpc(client_, make_rpc_call(client_->settings, command, "{}", ev, sync, timeout)),
                          asio::use_future);
  }

  // Polls once a millisecond until exactly n sync calls are registered, so a test can deliver a
  // reply only after the waiter it targets exists.
  void wait_pending(std::uint64_t n) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (client_->waiters.pending() != n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client_->waiters.pending(), n);
  }

  // At least n, not exactly n, because the session may already have written more.
  void wait_written(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (written().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(written().size(), n);
  }

  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while the session keeps
    // appending.
    return written_;
  }

  // Runs dispatch on the runtime, as the session would, and waits for it.
  void deliver(std::string text) {
    // The promise is held by a shared_ptr because the posted lambda is copied and may outlive this
    // frame if the wait below gives up.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io_, [this, text, done] {
      dispatch_inbound(*client_, make_text(text));
      done->set_value();
    });
    // Waiting for completion means every assertion after deliver sees the effect of the dispatch.
    ASSERT_EQ(finished.wait_for(kBound), std::future_status::ready);
  }

  asio::io_context io_;
  // Declared after io_ because it is built from io_; TearDown resets it before stopping io_.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<ClientShared> client_;
  std::mutex mutex_;
  std::vector<std::string> written_;
};

Script answer_with(std::string reply) {
  Script s;
  // The same reply is dispatched for every text the session pops.
  s.replies = [reply](const std::string&) { return std::vector<std::string>{reply}; };
  return s;
}

TEST_F(RpcTest, ReplyValueReachesTheCallerAndTheMessageIsTheJsonForm) {
  // Reply fields are the command, status 1, error code 0 and the JSON payload; code 0 is in
  // ok_error_codes, so the payload is the outcome.
  start(answer_with("%xt%getX%1%0%{\"a\":1}%"));
  auto f = call("getX");
  auto out = await_bounded(f);
  ASSERT_TRUE(std::holds_alternative<json::Value>(out));
  EXPECT_EQ(std::get<json::Value>(out), J("{\"a\":1}"));
  // The server header "srv" comes from the settings and the "{}" payload from call().
  EXPECT_EQ(written(), std::vector<std::string>{"%xt%srv%getX%1%{}%"});
  EXPECT_EQ(client_->waiters.pending(), 0u);
}

TEST_F(RpcTest, ExpectKeyIsAnsweredOnlyByThatCommandInAnyCase) {
  Script s;
  // The expected key is "xyz": the first reply's command "abc" does not match and is skipped,
  // while "XyZ" matches regardless of case, so the value is 2.
  s.replies = [](const std::string&) { return std::vector<std::string>{"%xt%abc%1%0%1%", "%xt%XyZ%1%0%2%"}; };
  start(s);
  auto f = call("abc", "XYZ");
  auto out = await_bounded(f);
  EXPECT_EQ(std::get<json::Value>(out), json::Value(2));
}

TEST_F(RpcTest, ReplyWithoutPayloadIsAnEmptyObject) {
  // The reply ends after the error code, with no payload field at all.
  start(answer_with("%xt%abc%1%0%"));
  auto f = call("abc");
  EXPECT_EQ(std::get<json::Value>(await_bounded(f)), J("{}"));
}

struct RejectCase {
  const char* name;
  std::unordered_map<std::int32_t, std::string> codes;
  std::string description;
};

class RpcRejections : public RpcTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RpcRejections, CarryStatusCodeAndDescription) {
  // Code 114 is not in ok_error_codes; its description is looked up in the parameterised
  // error_codes map.
  start(answer_with("%xt%abc%1%114%[1]%"), 20000, GetParam().codes);
  auto f = call("abc");
  auto out = await_bounded(f);
  ASSERT_TRUE(std::holds_alternative<RpcRejection>(out));
  const auto& r = std::get<RpcRejection>(out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error_code, 114);
  EXPECT_EQ(r.description, GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(Rpc, RpcRejections,
                         ::testing::Values(RejectCase{"described", {{114, "D"}}, "D"},
                                           RejectCase{"unknown", {{115, "E"}}, "Unknown error code"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RpcTest, ConcurrentCallsOfOneCommandAreAnsweredInRegistrationOrder) {
  start(Script{});
  auto first = call("abc");
  // Waiting for the first registration before making the second call fixes their order in the
  // waiter queue for key "abc".
  wait_pending(1);
  auto second = call("abc");
  wait_pending(2);
  wait_written(2);
  // Both replies use the same command; the first one delivered goes to the oldest waiter.
  deliver("%xt%abc%1%0%1%");
  deliver("%xt%abc%1%0%2%");
  EXPECT_EQ(std::get<json::Value>(await_bounded(first)), json::Value(1));
  EXPECT_EQ(std::get<json::Value>(await_bounded(second)), json::Value(2));
}

TEST_F(RpcTest, TimeoutTextNamesKeyAndCommandAndTheWaiterLeaves) {
  start(Script{});
  auto f = call("getStuff", "Reply", 0.0);  // 0 behaves as 1 ms
  auto out = await_bounded(f);
  ASSERT_TRUE(std::holds_alternative<ClientError>(out));
  EXPECT_EQ(std::get<ClientError>(out).kind, ErrorKind::RpcTimeout);
  // The key shows up lower-cased ("reply") while the command keeps its case.
  EXPECT_EQ(std::get<ClientError>(out).message(), "Timeout waiting for response 'reply' after sending 'getStuff'");
  EXPECT_EQ(client_->waiters.pending(), 0u);
  EXPECT_EQ(client_->waiters.queued("reply"), 0u);
}

// The queue holds one item and nothing pops it, so the call can only wait for room until its 50 ms
// deadline.
TEST_F(RpcTest, TimeoutCoversTheWaitForRoomAndTheTextIsNeverWritten) {
  // A server that stopped reading: nobody drains the session's queue, which is full.
  ClientSettings s;
  s.rpc_qsize = 10;
  client_ = std::make_shared<ClientShared>(std::move(s), 100);
  auto queue = std::make_shared<OutboundQueue>(1);
  // Fills the single slot before the client sees the queue.
  ASSERT_TRUE(queue->try_push(OutboundItem{make_text("filler"), std::nullopt}));
  client_->set_outbound_sender(queue);
  client_->connected.store(true);

  auto f = call("abc", std::nullopt, 0.05);
  EXPECT_TRUE(timed_out(await_bounded(f)));
  EXPECT_EQ(client_->waiters.pending(), 0u);
  auto first = queue->try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->text, "filler");
  // Only the filler is left: the timed-out call took its own text back out, so nothing stale is
  // sent later.
  EXPECT_FALSE(queue->try_pop().has_value());  // the timed-out text was withdrawn
}

TEST_F(RpcTest, ReplyAfterATimeoutGoesToTheNextWaiter) {
  start(Script{});
  // A 10 ms deadline with no reply scripted, so this waiter is removed before the next call
  // registers.
  auto late = call("abc", std::nullopt, 0.01);
  ASSERT_TRUE(timed_out(await_bounded(late)));
  auto next = call("abc");
  wait_pending(1);
  // The reply finds only the new waiter, because the timed-out one left the queue.
  deliver("%xt%abc%1%0%7%");
  EXPECT_EQ(std::get<json::Value>(await_bounded(next)), json::Value(7));
}

TEST_F(RpcTest, AnAbandonedReplyIsHandedOnToTheNextCaller) {
  start(Script{});
  // With no waiter on "abc" the outcome is dropped, so it cannot answer the call made just after.
  hand_on_reply(*client_, "abc", RpcOutcome(json::Value(0)));  // nobody waits: dropped
  auto value_call = call("abc");
  wait_pending(1);
  hand_on_reply(*client_, "abc", RpcOutcome(json::Value(5)));
  EXPECT_EQ(std::get<json::Value>(await_bounded(value_call)), json::Value(5));
  auto rejected_call = call("abc");
  wait_pending(1);
  // The rejection carries its own description, but the receiver describes the code again from its
  // own error_codes, which are empty here.
  hand_on_reply(*client_, "abc", RpcOutcome(RpcRejection{2, 7, "seven"}));
  const auto rejected = std::get<RpcRejection>(await_bounded(rejected_call));
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.error_code, 7);
  EXPECT_EQ(rejected.description, "Unknown error code");  // described again by the receiver
}

TEST_F(RpcTest, InfiniteTimeoutWaitsWithoutDeadline) {
  start(Script{});
  // An infinite timeout maps to no deadline at all, as the "infinity" case of rpc_wait_duration
  // shows.
  auto f = call("abc", std::nullopt, std::numeric_limits<double>::infinity());
  wait_pending(1);
  // Still waiting after 50 ms, which shows no short deadline was put in place.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  deliver("%xt%abc%1%0%[3]%");
  EXPECT_EQ(std::get<json::Value>(await_bounded(f)), J("[3]"));
}

TEST_F(RpcTest, ClearingWaitersEndsTheCallAtOnceAsNotConnected) {
  start(Script{});
  // 1e300 seconds is past what the clock can hold and also means no deadline, so only clear() can
  // end this call.
  auto f = call("abc", std::nullopt, 1e300);
  wait_pending(1);
  client_->waiters.clear();
  auto out = await_bounded(f);
  ASSERT_TRUE(std::holds_alternative<ClientError>(out));
  EXPECT_EQ(std::get<ClientError>(out).kind, ErrorKind::NotConnected);
}

TEST_F(RpcTest, LimitRefusesWhileFullAndRecovers) {
  // rpc_qsize 1 allows a single sync call to wait at a time.
  start(Script{}, 1);
  auto waiting = call("abc");
  wait_pending(1);
  auto refused_call = call("def");
  auto refused = await_bounded(refused_call);
  ASSERT_TRUE(std::holds_alternative<ClientError>(refused));
  EXPECT_EQ(std::get<ClientError>(refused).kind, ErrorKind::RpcQueueFull);
  // The message includes the configured limit, here 1.
  EXPECT_EQ(std::get<ClientError>(refused).message(), "RPC queue limit reached (1)");

  // sync=false returns RpcSent once the text is out, without registering a waiter or taking a
  // place.
  auto unsynced = call("ghi", std::nullopt, 5.0, false);  // sends without a waiter or a place
  EXPECT_TRUE(std::holds_alternative<RpcSent>(await_bounded(unsynced)));
  EXPECT_EQ(client_->waiters.pending(), 1u);

  deliver("%xt%abc%1%0%1%");
  EXPECT_EQ(std::get<json::Value>(await_bounded(waiting)), json::Value(1));
  // With the place freed, this call is accepted and times out instead of being refused as
  // RpcQueueFull.
  auto again = call("abc", std::nullopt, 0.001);
  EXPECT_TRUE(timed_out(await_bounded(again)));
}

TEST_F(RpcTest, SendFailuresReturnTheSendErrorAndLeaveNoWaiter) {
  Script s;
  // A non-empty SendAck is a failure; its text becomes the tail of the error message.
  s.ack = [](const std::string&) { return SendAck("I/O error: broken pipe"); };
  start(s);
  auto f = call("abc");
  auto out = await_bounded(f);
  ASSERT_TRUE(std::holds_alternative<ClientError>(out));
  // The ack text gets the prefix "transport send failed: ".
  EXPECT_EQ(std::get<ClientError>(out).message(), "transport send failed: I/O error: broken pipe");
  EXPECT_EQ(client_->waiters.pending(), 0u);

  // With connected false the call fails as NotConnected before any waiter is added.
  client_->connected.store(false);
  auto offline = call("abc");
  out = await_bounded(offline);
  ASSERT_TRUE(std::holds_alternative<ClientError>(out));
  EXPECT_EQ(std::get<ClientError>(out).kind, ErrorKind::NotConnected);
  EXPECT_EQ(client_->waiters.pending(), 0u);
}

TEST_F(RpcTest, CancelledCallGivesItsPlaceBack) {
  start(Script{}, 1);
  // The call runs on a strand so that emit, posted to the same strand, never runs at the same time
  // as the call's own use of the slot.
  auto strand = asio::make_strand(io_);
  asio::cancellation_signal cancel;
  auto f = asio::co_spawn(strand, call_rpc(client_, make_rpc_call(client_->settings, "abc", "{}", std::nullopt, true, 60.0)),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  wait_pending(1);
  wait_written(1);
  // Terminal cancellation makes the call's coroutine end with an exception, which the future
  // rethrows.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_ANY_THROW(f.get());
  EXPECT_EQ(client_->waiters.pending(), 0u);
  // With a limit of 1 this call would be refused as RpcQueueFull if the cancelled call had kept
  // its place; a timeout proves the place came back.
  auto next = call("abc", std::nullopt, 0.001);
  EXPECT_TRUE(timed_out(await_bounded(next)));
}

struct DurationCase {
  const char* name;
  double seconds;
  // An empty wait means rpc_wait_duration should return no deadline.
  std::optional<std::chrono::nanoseconds> wait;
};

class RpcWaitDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(RpcWaitDuration, ClampsAndSaturates) {
  auto got = rpc_wait_duration(GetParam().seconds);
  if (!GetParam().wait) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got);
    // Compared as seconds in double with a tolerance of 1e-9, since the conversion goes through
    // floating point.
    EXPECT_NEAR(std::chrono::duration<double>(*got).count(),
                std::chrono::duration<double>(*GetParam().wait).count(), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rpc, RpcWaitDuration,
    ::testing::Values(DurationCase{"zero", 0.0, 1ms}, DurationCase{"negative", -3.0, 1ms},
                      DurationCase{"negative_infinity", -std::numeric_limits<double>::infinity(), 1ms},
                      DurationCase{"nan", std::nan(""), 1ms}, DurationCase{"half", 0.5, 500ms},
                      DurationCase{"a_century", 3.2e9, std::chrono::nanoseconds(3'200'000'000'000'000'000)},
                      DurationCase{"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
                      DurationCase{"too_large", 1e300, std::nullopt},
                      DurationCase{"just_past_the_clock", 9.3e9, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RpcCall, KeyIsTheLowerCasedExpectOrCommand) {
  ClientSettings s;
  s.server_header = "h";
  auto c = make_rpc_call(s, "GetX", "[1]", std::nullopt, true, 5.0);
  // With no expect given, the key is the command lower-cased; the command in the message keeps its
  // case.
  EXPECT_EQ(c.key, "getx");
  EXPECT_EQ(c.command, "GetX");
  EXPECT_EQ(*c.message, "%xt%h%GetX%1%[1]%");
  // Only ASCII letters are lower-cased: "ÄnsWER" becomes "Änswer", with the non-ASCII letter left
  // as it was.
  EXPECT_EQ(make_rpc_call(s, "GetX", "{}", "ÄnsWER", true, 5.0).key, "Änswer");
}

}  // namespace
