// The plain-TCP transport against a real peer on 127.0.0.1: framing, UTF-8 checks, sends,
// close, and opening the connection.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/transport/connect.hpp"
#include "core/transport/transport.hpp"
#include "transport/loopback.hpp"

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

// ---- connecting ----

struct TargetCase {
  const char* url;
  bool ws_ports;
  const char* host;
  std::uint16_t port;
};

class TargetOf : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetOf, PortRules) {
  const auto& c = GetParam();
  auto t = target_of(c.url, c.ws_ports);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->host, c.host);
  EXPECT_EQ(t->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetOf,
    ::testing::Values(TargetCase{"tcp://x7q-game.example:2001", false, "x7q-game.example", 2001},
                      TargetCase{"tcp://x7q-game.example", false, "x7q-game.example", 443},
                      TargetCase{"ws://host/", true, "host", 80},
                      TargetCase{"http://host", true, "host", 80},
                      TargetCase{"ws://host/", false, "host", 443},
                      TargetCase{"http://host:80/", false, "host", 443},  // default port dropped
                      TargetCase{"wss://host:443/", true, "host", 443},
                      TargetCase{"wss://host:8443/", true, "host", 8443},
                      TargetCase{"tcp://x7q-a:1", true, "x7q-a", 1},
                      TargetCase{"ws://[::1]:9000/", true, "::1", 9000}));

struct BadUrl {
  const char* url;
  const char* message;
};

class TargetErrors : public ::testing::TestWithParam<BadUrl> {};

TEST_P(TargetErrors, Texts) {
  auto t = target_of(GetParam().url, false);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, TargetErrors,
    ::testing::Values(BadUrl{"x7q-game.example:2001/path", "URL has no host: x7q-game.example:2001/path"},
                      BadUrl{"game server", "URL parse error: relative URL without a base"},
                      BadUrl{"tcp://x7q-host:70000", "URL parse error: invalid port number"},
                      BadUrl{"ws://", "URL parse error: empty host"},
                      BadUrl{"tcp:relative", "URL has no host: tcp:relative"}));

TEST(Connect, RefusedPortIsAnIoError) {
  asio::io_context io;
  std::uint16_t port;
  {
    Listener gone(io);
    port = gone.port();
  }
  auto r = run_co(io, connect_tcp("tcp://127.0.0.1:" + std::to_string(port), std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: Connection refused");
}

TEST(Connect, SetsNoDelayAndTriesEveryAddress) {
  asio::io_context io;
  Listener listener(io);  // IPv4 only: "localhost" may resolve to ::1 first, which refuses
  auto accepted = spawn(io, listener.accept());
  auto r = run_co(io, connect_direct("localhost", listener.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto* tcp_stream = dynamic_cast<TcpStream*>(r->get());
  ASSERT_NE(tcp_stream, nullptr);
  asio::ip::tcp::no_delay nd;
  tcp_stream->socket().get_option(nd);
  EXPECT_TRUE(nd.value());
}

TEST(Connect, WhiteSpaceProxyConnectsDirectly) {
  asio::io_context io;
  Listener listener(io);
  auto accepted = spawn(io, listener.accept());
  auto r = run_co(io, connect_tcp(listener.url("tcp") + "/x7q-", std::string(" \t\n ")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->is_tcp());
  wait_ready(io, accepted);
}

}  // namespace
