// The session loop and the outbound path against a real peer on 127.0.0.1: arrival-order
// dispatch, every way a session ends, keep-alives, queue order, back-pressure and failures.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>

#include "codec/ws/receive_events.hpp"
#include "codec/ws/server_frames.hpp"
#include "core/client/send.hpp"
#include "core/client/session.hpp"
#include "core/codec/ws/frame.hpp"
#include "core/transport/connect.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::client;
using namespace quvo::testing;
using transport::Stream;
using transport::StreamPtr;
using transport::TcpTransport;
using transport::Transport;

// A Closed end shows whether it was marked failed; any other end shows the ClientError's message.
std::string describe(const SessionEnd& end) {
  if (auto* c = std::get_if<SessionEnd::Closed>(&end.how)) return c->failed ? "closed, failed" : "closed";
  return std::get<ClientError>(end.how).message();
}

// "ok" for success, otherwise the error's message, so results compare as plain strings.
std::string describe(const Result<void>& r) { return r ? "ok" : r.error().message(); }

// Every write fails as a peer that vanished would make it fail; reads pass through.
class BrokenWrites final : public Stream {
 public:
  explicit BrokenWrites(StreamPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }

 protected:
  // Reads pass straight through, so the session still receives what the peer writes.
  void do_read_some(asio::mutable_buffer b, IoHandler h) override { inner_->async_read_some(b, std::move(h)); }
  void do_write_some(asio::const_buffer, IoHandler h) override {
    // The broken_pipe completion is posted to the executor rather than called inline, so the
    // handler never runs inside the write that started it.
    asio::post(inner_->get_executor(), [h = std::move(h)]() mutable {
      std::move(h)(asio::error::broken_pipe, std::size_t{0});
    });
  }
  void do_shutdown(DoneHandler h) override { inner_->async_shutdown(std::move(h)); }

 private:
  StreamPtr inner_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Each test gets a client with an empty server header; tests that need other settings call
  // make_client again, which replaces the client, peer, link and queue.
  void SetUp() override { make_client(""); }

  // Builds a real loopback TCP pair: the accept is spawned before connecting so the listener takes
  // the connection, and peer becomes the server side of it.
  void make_client(const std::string& server_header, bool broken_writes = false, bool websocket = false) {
    ClientSettings s;
    s.server_header = server_header;
    shared = std::make_shared<ClientShared>(std::move(s), 64);
    // With raw_enabled set, each inbound text also lands in raw_queue, which drain_raw reads.
    shared->raw_enabled = true;
    auto accepted = spawn(io, listener.accept());
    auto stream = run_co(io, transport::connect_direct("127.0.0.1", listener.port()));
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    wait_ready(io, accepted);
    peer.emplace(std::move(*accepted.get()));
    StreamPtr s2 = std::move(*stream);
    if (broken_writes) s2 = std::make_unique<BrokenWrites>(std::move(s2));
    if (websocket)
      link.emplace(transport::WsTransport(std::move(s2), codec::ws::DeflateMode::None));
    else
      link.emplace(TcpTransport(std::move(s2)));
    queue = std::make_shared<OutboundQueue>(kOutboundCapacity);
    shared->set_outbound_sender(queue);
    // Connected and a registered queue are both needed before send_text or inject will queue
    // anything.
    shared->connected = true;
  }

  std::future<std::optional<SessionEnd>> start_session(SessionTimings t = {}) {
    // The link is moved into the session, so each make_client allows exactly one start_session.
    auto f = spawn(io, run_session(shared, std::move(*link), queue, t));
    settle(io);  // lets the session subscribe to its signals
    return f;
  }

  SessionEnd finish(std::future<std::optional<SessionEnd>>& f) {
    wait_ready(io, f);
    return std::move(*f.get());
  }

  std::future<std::optional<Result<void>>> send(std::string text) {
    // Each send completes only once the session has written the text and acknowledged it, or once
    // the queue closes.
    return spawn(io, send_text(shared, make_text(std::move(text))));
  }

  // The next message the client wrote, read on the peer's side.
  std::string peer_message() {
    return run_co(io, [this]() -> asio::awaitable<std::string> {
      // Messages end in NUL; the returned count includes it, so the message is the first n-1
      // bytes, and erasing n leaves any later bytes for the next call.
      std::size_t n = co_await asio::async_read_until(*peer, asio::dynamic_buffer(peer_buf), '\0', asio::use_awaitable);
      std::string msg = peer_buf.substr(0, n - 1);
      peer_buf.erase(0, n);
      co_return msg;
    }());
  }

  // The next WebSocket frame the client wrote, unmasked: "pong:abc", "text:x", "close:03e9".
  std::string peer_frame() {
    return run_co(io, [this]() -> asio::awaitable<std::string> {
      for (;;) {
        // An error result means the bytes are not a valid client frame; an empty header means more
        // bytes are needed, so the loop reads another chunk.
        auto h = codec::ws::parse_header(peer_buf, codec::ws::Role::Server);
        if (!h) co_return "garbage";
        if (*h && peer_buf.size() >= (*h)->frame_size()) {
          std::string payload = peer_buf.substr((*h)->size, (*h)->payload_len);
          // Frames sent by the client are masked, so the payload is unmasked before it is
          // compared.
          codec::ws::apply_mask(payload.data(), payload.size(), (*h)->mask);
          const int opcode = (*h)->opcode;
          peer_buf.erase(0, (*h)->frame_size());
          if (opcode == 10) co_return "pong:" + payload;
          // Close payloads are shown in hex, so status code 1001 appears as "03e9".
          if (opcode == 8) co_return "close:" + hex(payload);
          co_return (opcode == 1 ? "text:" : "opcode " + std::to_string(opcode) + ":") + payload;
        }
        char chunk[512];
        std::size_t n = co_await peer->async_read_some(asio::buffer(chunk), asio::use_awaitable);
        peer_buf.append(chunk, n);
      }
    }());
  }

  // True when the peer sees the client's orderly end of stream.
  bool peer_sees_eof() {
    return run_co(io, [this]() -> asio::awaitable<bool> {
      char c;
      // A one-byte read returns eof only after the client shuts its write side; a byte or any
      // other error gives false.
      auto [ec, n] = co_await peer->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      co_return ec == asio::error::eof;
    }());
  }

  std::vector<std::string> drain_raw() {
    std::vector<std::string> out;
    while (auto t = shared->raw_queue.try_pop()) out.push_back(**t);
    return out;
  }

  asio::io_context io;
  Listener listener{io};
  std::optional<tcp::socket> peer;
  std::string peer_buf;
  std::shared_ptr<ClientShared> shared;
  std::shared_ptr<OutboundQueue> queue;
  std::optional<Transport> link;
};

TEST_F(SessionTest, DispatchesInboundInArrivalOrder) {
  auto session = start_session();
  // The length is given because embedded NULs would cut a plain literal short; two messages in one
  // write and a third in another must come out in order.
  peer_write(*peer, std::string("first\0second\0", 13));
  peer_write(*peer, std::string("%xt%x%1%\0", 9));
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // io is pumped in 2 ms slices so the session keeps running while the test collects raw texts.
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pump(io, 2ms);
    for (auto& m : drain_raw()) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "%xt%x%1%"}));
  shared->request_disconnect(false);
  finish(session);
}

enum class Ending { Shutdown, DisconnectFailed, DisconnectClean, PeerCloses, PeerSendsBadUtf8, PeerCutsMessage };

struct EndCase {
  Ending how;
  const char* expected;
  // Only endings the client asks for itself shut the write side; a peer close or a bad packet
  // drops the socket without it.
  bool orderly_close;  // the session shuts its write side before dropping the socket
};

class SessionEnds : public SessionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnds, EndAndTransportHandling) {
  auto session = start_session();
  switch (GetParam().how) {
    case Ending::Shutdown: shared->request_shutdown(); break;
    case Ending::DisconnectFailed: shared->request_disconnect(true); break;
    case Ending::DisconnectClean: shared->request_disconnect(false); break;
    case Ending::PeerCloses: peer->shutdown(tcp::socket::shutdown_send); break;
    // "ok" is valid, but the second message starts with a lead byte followed by a byte that cannot
    // continue it.
    case Ending::PeerSendsBadUtf8: peer_write(*peer, std::string("ok\0\xC3\x28\0", 6)); break;
    case Ending::PeerCutsMessage:
      // "abc" has no NUL terminator before end of stream, so it is an incomplete packet.
      peer_write(*peer, "abc");
      peer->shutdown(tcp::socket::shutdown_send);
      break;
  }
  EXPECT_EQ(describe(finish(session)), GetParam().expected);
  if (GetParam().orderly_close) EXPECT_TRUE(peer_sees_eof());
  // Whatever the ending, the session closes the outbound queue, so later senders fail rather than
  // wait.
  EXPECT_FALSE(queue->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnds,
    ::testing::Values(EndCase{Ending::Shutdown, "closed", true},
                      EndCase{Ending::DisconnectFailed, "closed, failed", true},
                      EndCase{Ending::DisconnectClean, "closed", true},
                      EndCase{Ending::PeerCloses, "closed, failed", false},
                      EndCase{Ending::PeerSendsBadUtf8,
                              "invalid UTF-8 packet: invalid utf-8 sequence of 1 bytes from index 0", false},
                      EndCase{Ending::PeerCutsMessage, "TCP connection closed with an incomplete packet", false}));

// On a WebSocket session with nothing to send, the server's Ping is answered at once, not with
// the next keep-alive a minute later; the server's Close is answered with its status code
// before the socket goes.
TEST_F(SessionTest, WebSocketPingIsAnsweredAtOnceAndCloseIsReplied) {
  make_client("", false, true);
  auto session = start_session();
  // Opcode 9 is a WebSocket Ping; the Pong must echo its payload "abc".
  peer_write(*peer, server_frame(9, "abc"));
  EXPECT_EQ(peer_frame(), "pong:abc");
  auto sent = send("after the pong");
  EXPECT_EQ(peer_frame(), "text:after the pong");
  wait_ready(io, sent);
  // A Ping and a Close arrive in one write; the Close payload is status 1001 followed by the
  // reason "going".
  peer_write(*peer, server_frame(9, "de") + server_frame(8, "\x03\xE9going"));
  EXPECT_EQ(describe(finish(session)), "closed, failed");
  EXPECT_EQ(peer_frame(), "pong:de");
  EXPECT_EQ(peer_frame(), "close:03e9");
  EXPECT_TRUE(peer_sees_eof());
}

// A stop arrives from another thread while the runtime's thread runs the session; the session
// must end every time (a stop taken off the session's executor once cancelled the reader and
// writer from a foreign thread, which now and then lost the cancellation and left the session
// running).
TEST_F(SessionTest, AStopFromAnotherThreadAlwaysEndsTheSession) {
  for (int i = 0; i < 200; ++i) {
    // The previous round's link was moved into its session, so each later round needs a new
    // client.
    if (i > 0) make_client("");
    auto session = start_session();
    // The guard keeps run_for from returning while the session waits, and restart clears the
    // stopped state left by the round before.
    auto guard = asio::make_work_guard(io);
    io.restart();
    std::thread runtime([this] { io.run_for(std::chrono::milliseconds(5000)); });
    // An inbound message keeps the session busy dispatching when the stop arrives from the test
    // thread.
    peer_write(*peer, std::string("%xt%e%1%0%1%\0", 13));
    shared->request_shutdown();
    const auto ended = session.wait_for(std::chrono::seconds(5));
    guard.reset();
    io.stop();
    runtime.join();
    ASSERT_EQ(ended, std::future_status::ready) << "round " << i;
    EXPECT_EQ(describe(*session.get()), "closed");
  }
}

TEST_F(SessionTest, StopRaisedBeforeTheSessionSubscribedEndsItAtOnce) {
  {
    auto someone = shared->shutdown_signal->observe();  // a supervisor, say
    // set_if_observed succeeds only because someone observes the signal, and the observer goes
    // away before the session starts.
    ASSERT_TRUE(shared->shutdown_signal->set_if_observed(true));
  }
  auto session = start_session();
  EXPECT_EQ(describe(finish(session)), "closed");
  EXPECT_TRUE(peer_sees_eof());
}

TEST_F(SessionTest, KeepAlivesCarryTheServerHeaderAndKeepTheirPeriods) {
  make_client("h7");
  SessionTimings t;
  // With these periods the pin comes before the first nch, and two nchs take at least 150 ms.
  t.pin_period = 30ms;
  t.nch_period = 75ms;
  const auto started = std::chrono::steady_clock::now();
  auto session = start_session(t);
  int pins = 0, nchs = 0;
  std::vector<std::string> seen;
  // Runs until the second nch; any message that is neither keep-alive fails the test.
  while (nchs < 2) {
    seen.push_back(peer_message());
    if (seen.back() == "%xt%h7%pin%<RoundHouseKick>%") ++pins;
    else if (seen.back() == "%xt%h7%nch%1%") ++nchs;
    else FAIL() << "unexpected message " << seen.back();
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  shared->request_shutdown();
  finish(session);

  EXPECT_EQ(seen.front(), "%xt%h7%pin%<RoundHouseKick>%");
  EXPECT_GE(elapsed, 150ms);  // the second nch comes two full periods in
  EXPECT_GE(pins, 3);         // pins at 30, 60, 90, 120, 150 ms, give or take a late tick
  // elapsed / 30ms is an integer count of whole periods, so pins may exceed it by at most one.
  EXPECT_LE(pins, elapsed / 30ms + 1);  // a late tick is never caught up with a burst
}

TEST_F(SessionTest, EmptyServerHeaderLeavesAnEmptyField) {
  SessionTimings t;
  t.pin_period = 10ms;
  auto session = start_session(t);
  // An empty header still leaves its field, giving two percent signs in a row.
  EXPECT_EQ(peer_message(), "%xt%%pin%<RoundHouseKick>%");
  shared->request_shutdown();
  finish(session);
}

TEST_F(SessionTest, SendsAreWrittenInQueueOrderAndAcknowledged) {
  auto session = start_session();
  std::vector<std::future<std::optional<Result<void>>>> sends;
  // All 50 sends are queued before the peer reads anything, so order depends only on the queue.
  for (int i = 0; i < 50; ++i) sends.push_back(send("m" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(peer_message(), "m" + std::to_string(i));
  for (auto& s : sends) {
    wait_ready(io, s);
    EXPECT_EQ(describe(*s.get()), "ok");
  }
  shared->request_disconnect(false);
  finish(session);
}

TEST_F(SessionTest, QueueHoldsAtMost1024AndTheRestWait) {
  std::vector<std::future<std::optional<Result<void>>>> sends;
  // Sent before any session exists, so nothing drains the queue; 1024 items fit and the last 76
  // wait for room.
  for (int i = 0; i < 1100; ++i) sends.push_back(send(std::to_string(i)));
  settle(io);
  EXPECT_EQ(queue->size(), 1024u);
  // No send has completed yet, queued or waiting, since completion needs the session's
  // acknowledgement.
  for (auto& s : sends) EXPECT_NE(s.wait_for(0s), std::future_status::ready);

  auto session = start_session();
  // Once the session runs, the waiting 76 follow the first 1024 in the order they were sent.
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(peer_message(), std::to_string(i));
  for (auto& s : sends) {
    wait_ready(io, s);
    EXPECT_EQ(describe(*s.get()), "ok");
  }
  shared->request_disconnect(false);
  finish(session);
}

TEST_F(SessionTest, SendersStillWaitingFailTogetherWhenTheQueueCloses) {
  std::vector<std::future<std::optional<Result<void>>>> sends;
  for (int i = 0; i < 1100; ++i) sends.push_back(send("x"));
  settle(io);
  // Closing the sender fails every send still outstanding, both the queued ones and those waiting
  // for room.
  shared->set_outbound_sender(nullptr);
  for (auto& s : sends) {
    wait_ready(io, s);
    EXPECT_EQ(describe(*s.get()), "outgoing queue closed");
  }
}

TEST_F(SessionTest, WriteErrorFailsWhatWasWrittenAndEndsTheSession) {
  make_client("", /*broken_writes=*/true);
  // Queued messages leave together, up to 64 in one write; the 65th is never written.
  std::vector<std::future<std::optional<Result<void>>>> sends;
  for (int i = 0; i < 65; ++i) sends.push_back(send("m" + std::to_string(i)));
  settle(io);
  auto session = start_session();
  EXPECT_EQ(describe(finish(session)), "I/O error: Broken pipe");
  for (int i = 0; i < 65; ++i) {
    wait_ready(io, sends[i]);
    // The first 64 leave in one failed write and get the write's error; the 65th was still queued
    // when the session ended and gets the closed-queue error.
    EXPECT_EQ(describe(*sends[i].get()),
              i < 64 ? "transport send failed: I/O error: Broken pipe" : "outgoing queue closed");
  }
}

TEST_F(SessionTest, StopEndsASessionWhoseWriteIsStuck) {
  auto session = start_session();
  // 64 << 20 is 67,108,864 bytes, more than the socket buffers take while the peer does not read,
  // so the write stays pending.
  auto huge = send(std::string(64 << 20, 'w'));  // the peer never reads it all
  pump(io, 50ms);
  shared->request_shutdown();
  EXPECT_EQ(describe(finish(session)), "closed");
  wait_ready(io, huge);
  // The stuck send is failed as closed-queue instead of being left pending.
  EXPECT_EQ(describe(*huge.get()), "outgoing queue closed");
}

TEST_F(SessionTest, NothingIsQueuedWithoutASession) {
  shared->connected = false;
  // send_text is refused as not connected, and inject drops its text without queueing it.
  EXPECT_EQ(describe(run_co(io, send_text(shared, make_text("a")))), "client is not connected");
  inject(*shared, make_text("b"));
  EXPECT_EQ(queue->size(), 0u);

  shared->connected = true;
  shared->set_outbound_sender(nullptr);
  // Connected but with no sender registered, send_text is refused the same way.
  EXPECT_EQ(describe(run_co(io, send_text(shared, make_text("c")))), "client is not connected");
}

TEST_F(SessionTest, InjectDropsWhenTheQueueIsFullAndOtherwiseIsWritten) {
  // inject never waits: the 10 texts past capacity are dropped, and those that fit are kept in
  // order.
  for (std::size_t i = 0; i < kOutboundCapacity + 10; ++i) inject(*shared, make_text("i" + std::to_string(i)));
  EXPECT_EQ(queue->size(), kOutboundCapacity);
  auto session = start_session();
  for (std::size_t i = 0; i < kOutboundCapacity; ++i) ASSERT_EQ(peer_message(), "i" + std::to_string(i));
  inject(*shared, make_text("late"));
  // Once the queue has drained, inject has room again and its text is written.
  EXPECT_EQ(peer_message(), "late");
  shared->request_disconnect(false);
  finish(session);
}

}  // namespace
