// The plain-TCP transport: framing, UTF-8 checks, sends and close against a real peer on
// 127.0.0.1, and framing under randomly cut reads from a scripted stream.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/transport/connect.hpp"
#include "core/transport/transport.hpp"
#include "support/loopback.hpp"
#include "support/scripted_stream.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;
using namespace boost::asio::experimental::awaitable_operators;

// Counts the reads that reach the socket, to show when a message came from the buffer.
class CountingStream final : public Stream {
 public:
  CountingStream(StreamPtr inner, int* reads) : inner_(std::move(inner)), reads_(reads) {}
  executor_type get_executor() override { return inner_->get_executor(); }

 protected:
  void do_read_some(asio::mutable_buffer b, IoHandler h) override {
    ++*reads_;
    inner_->async_read_some(b, std::move(h));
  }
  void do_write_some(asio::const_buffer b, IoHandler h) override { inner_->async_write_some(b, std::move(h)); }
  void do_shutdown(DoneHandler h) override { inner_->async_shutdown(std::move(h)); }

 private:
  StreamPtr inner_;
  int* reads_;
};

class TcpFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    auto accepted = spawn(io, listener.accept());
    auto stream = run_co(io, connect_direct("127.0.0.1", listener.port()));
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    wait_ready(io, accepted);
    peer.emplace(std::move(*accepted.get()));
    transport.emplace(std::make_unique<CountingStream>(std::move(*stream), &reads));
  }

  Result<std::optional<Message>> recv() { return run_co(io, transport->receive()); }
  std::string recv_text() {
    auto r = recv();
    if (!r.ok()) return "error: " + r.error().message();
    if (!*r) return "end of stream";
    return ***r;
  }

  asio::io_context io;
  Listener listener{io};
  std::optional<tcp::socket> peer;
  std::optional<TcpTransport> transport;
  int reads = 0;
};

TEST_F(TcpFraming, TwoMessagesInOneSegmentNeedOneRead) {
  peer_write(*peer, std::string("A\0B\0C\0", 6));
  EXPECT_EQ(recv_text(), "A");
  int after_first = reads;
  EXPECT_EQ(recv_text(), "B");
  auto third = transport->try_receive();  // buffered: taken without suspending
  ASSERT_TRUE(third && third->ok() && **third);
  EXPECT_EQ(****third, "C");
  EXPECT_FALSE(transport->try_receive().has_value());
  EXPECT_EQ(reads, after_first);
}

TEST_F(TcpFraming, BufferedMessagesCanBeLentWithoutACopy) {
  std::string bad_utf8("x\xff", 2);
  peer_write(*peer, std::string("A\0BB\0", 5) + bad_utf8 + std::string("\0C\0D", 4));
  EXPECT_EQ(recv_text(), "A");
  auto lent = transport->try_receive_view();
  ASSERT_TRUE(lent && lent->ok());
  EXPECT_EQ(**lent, "BB");
  auto bad = transport->try_receive_view();  // refused, and consumed like a received one
  ASSERT_TRUE(bad && !bad->ok());
  EXPECT_EQ(bad->error().kind, ErrorKind::InvalidUtf8Packet);
  EXPECT_EQ(**transport->try_receive_view(), "C");
  EXPECT_FALSE(transport->try_receive_view().has_value());  // "D" is not whole yet
  peer_write(*peer, std::string("\0", 1));
  EXPECT_EQ(recv_text(), "D");
}

TEST_F(TcpFraming, SplitMessageIsReturnedOnceItsTerminatorArrives) {
  auto first = spawn(io, transport->receive());
  peer_write(*peer, "hel");
  pump(io, 20ms);
  peer_write(*peer, "lo wor");
  pump(io, 20ms);
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  peer_write(*peer, std::string("ld\0", 3));
  wait_ready(io, first);
  auto r = std::move(*first.get());
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(***r, "hello world");
  EXPECT_GE(reads, 3);
}

TEST_F(TcpFraming, ConsecutiveTerminatorsYieldEmptyMessages) {
  peer_write(*peer, std::string("\0\0z\0", 4));
  EXPECT_EQ(recv_text(), "");
  EXPECT_EQ(recv_text(), "");
  EXPECT_EQ(recv_text(), "z");
}

TEST_F(TcpFraming, CloseAfterWholeMessageIsEndOfStream) {
  peer_write(*peer, std::string("x\0", 2));
  peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(recv_text(), "x");
  EXPECT_EQ(recv_text(), "end of stream");
}

TEST_F(TcpFraming, CloseWithPartialMessageIsIncompletePacket) {
  peer_write(*peer, "abc");
  peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(recv_text(), "error: TCP connection closed with an incomplete packet");
}

TEST_F(TcpFraming, InvalidUtf8IsReportedWithIndexAndConsumed) {
  peer_write(*peer, std::string("ab\xFF" "c\0ok\0", 8));
  auto r = recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidUtf8Packet);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 packet: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(recv_text(), "ok");
}

TEST_F(TcpFraming, OneMebibyteMessageIsAccepted) {
  std::string big(1 << 20, 'q');
  big[12345] = '{';
  std::string wire = big + std::string(1, '\0') + "tail" + std::string(1, '\0');
  asio::co_spawn(io, asio::async_write(*peer, asio::buffer(wire), asio::use_awaitable), asio::detached);
  auto r = recv();
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(***r, big);
  EXPECT_EQ(recv_text(), "tail");
  EXPECT_GE(transport->read_capacity(), std::size_t{1} << 20);
}

TEST_F(TcpFraming, AbandonedReceiveKeepsItsBytes) {
  peer_write(*peer, "hel");
  bool timer_won = run_co(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto v = co_await (transport->receive() || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  peer_write(*peer, std::string("lo\0", 3));
  EXPECT_EQ(recv_text(), "hello");
}

TEST_F(TcpFraming, SendsPutTextAndOneTerminatorEachOnTheWire) {
  auto sent = run_co(io, transport->send("x"));
  ASSERT_TRUE(sent.ok());
  auto again = run_co(io, transport->send(std::string("%xt%a%\0b", 8)));  // no escaping
  ASSERT_TRUE(again.ok());
  const std::string_view batch[] = {"a", "", "bc"};
  ASSERT_TRUE(run_co(io, transport->send_many(batch)).ok());
  char buf[17] = {};
  asio::read(*peer, asio::buffer(buf, 17));
  EXPECT_EQ(std::string(buf, 17), std::string("x\0%xt%a%\0b\0a\0\0bc\0", 17));
  EXPECT_EQ(peer->available(), 0u);
}

TEST_F(TcpFraming, CloseShutsTheWriteSide) {
  ASSERT_TRUE(run_co(io, transport->close()).ok());
  char c;
  boost::system::error_code ec;
  peer->read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(TcpFraming, PeerResetIsAnIoError) {
  peer->set_option(asio::socket_base::linger(true, 0));
  peer->close();
  auto r = recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::IoFailed);
  EXPECT_EQ(r.error().message(), "I/O error: Connection reset by peer");
}

// ---- framing under every way bytes can be cut ----
// A scripted stream hands the transport random chunks (one byte up to more than a buffer
// step), and every message must come out whole, in order, with the buffer's growth and
// compaction in between.

TEST(Framing, RandomCutsNeverChangeTheMessages) {
  std::mt19937 rng(20241212);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> messages;
    std::string wire;
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Mostly small, sometimes empty, sometimes larger than several buffer steps.
      std::size_t len = rng() % 8 == 0 ? rng() % 200000 : rng() % 300;
      std::string m(len, 'a');
      for (auto& c : m) c = static_cast<char>('a' + rng() % 26);
      if (len > 3 && rng() % 4 == 0) m.replace(len / 2, 2, "\xC3\xA9");
      messages.push_back(m);
      wire += m;
      wire.push_back('\0');
    }
    std::deque<std::string> chunks;
    for (std::size_t at = 0; at < wire.size();) {
      std::size_t n = rng() % 3 == 0 ? 1 + rng() % 8 : 1 + rng() % 70000;
      n = std::min(n, wire.size() - at);
      chunks.push_back(wire.substr(at, n));
      at += n;
    }
    asio::io_context io;
    auto [stream, script] = scripted(io);
    script->play(chunks);
    TcpTransport t(std::move(stream));
    for (int i = 0; i < count; ++i) {
      auto r = run_co(io, t.receive());
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      ASSERT_EQ(***r, messages[i]) << "round " << round << " message " << i;
    }
    auto end = run_co(io, t.receive());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    EXPECT_EQ(t.buffered(), 0u);
  }
}

TEST(Framing, LongMessageGrowsTheBlockAndIdleGivesItBack) {
  // A 100 KiB message arriving a few hundred bytes at a time forces growth (from the idle
  // block, every read of a message under way gets 16 KiB of room: see the read buffer's test).
  asio::io_context io;
  auto [stream, script] = scripted(io);
  const std::string message = std::string(100 * 1024, 'z') + std::string(1, '\0');
  for (std::size_t at = 0; at < message.size(); at += 700) script->push(message.substr(at, 700));
  TcpTransport t(std::move(stream));
  auto r = run_co(io, t.receive());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((**r)->size(), 100u * 1024);
  EXPECT_GE(script->smallest_read, kTcpIdleRead);
  EXPECT_GE(t.read_capacity(), 100u * 1024);
  EXPECT_LE(t.read_capacity(), 2 * (100u * 1024 + codec::kReadMinSpare));  // doubled, no more
  // Caught up with the peer: the next receive waits in the idle block.
  script->push(std::string("next") + '\0');
  auto next = run_co(io, t.receive());
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ(***next, "next");
  EXPECT_EQ(t.read_capacity(), kTcpIdleRead);
}

TEST(Framing, MessagesEndAtTheSixtyFourMiBCeiling) {
  const std::string mib(1 << 20, 'm');
  for (bool over : {false, true}) {
    asio::io_context io;
    auto [stream, script] = scripted(io);
    const std::size_t len = kMaxTcpMessage + (over ? 1 : 0);
    for (std::size_t at = 0; at < len; at += mib.size())
      script->push(mib.substr(0, std::min(mib.size(), len - at)));
    if (!over) script->push(std::string(1, '\0'));
    TcpTransport t(std::move(stream));
    auto r = run_co(io, t.receive());
    if (over) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "TCP message larger than 67108864 bytes");
    } else {
      ASSERT_TRUE(r.ok() && r->has_value()) << over;
      EXPECT_EQ((**r)->size(), len);
    }
    EXPECT_LE(t.read_capacity(), kMaxTcpMessage + 1 + codec::kReadMinSpare) << over;
  }
}

}  // namespace
