// The local endpoint's connection task over real sockets: the bound on an upgrade that never
// completes, the refusal's bytes, what a program that stops reading costs, and the way in for
// what a program sends. The relay is also tested end to end with a real WebSocket client and a
// real game session (tests/python/test_relay.py).
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/codec/ws/frame.hpp"
#include "core/relay/connection.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::relay;
using namespace quvo::testing;
using Clock = std::chrono::steady_clock;
namespace ws = quvo::codec::ws;

// A host as a client lends it, with what programs inject kept in `injected`.
struct TestHost {
  explicit TestHost(std::string token = "tok-1") : host(std::make_shared<Host>()) {
    host->feed = make_feed();
    host->stop = rt::WatchedFlag::make(false);
    host->token = std::move(token);
    host->inject = [this](codec::Message m) {
      std::lock_guard lock(mutex);
      injected.push_back(*m);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return injected;
  }
  Feed& feed() { return *host->feed; }

  std::shared_ptr<Host> host;
  std::mutex mutex;
  std::vector<std::string> injected;
};

const std::string kUpgrade =
    "GET /?token=tok-1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The server side of one loopback connection, on a strand as the accept task hands it over,
// and the client side to play the local program with.
struct Pair {
  explicit Pair(asio::io_context& io) : listener(io), client(io) {
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port()));
    server = listener.acceptor().accept(asio::make_strand(io));
  }
  quvo::testing::Listener listener;
  tcp::socket client;
  tcp::socket server{asio::make_strand(listener.acceptor().get_executor())};
};

asio::awaitable<bool> read_until_eof(tcp::socket& s, std::string& got) {
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::eof;
}

std::string read_to_end(asio::io_context& io, tcp::socket& s) {
  std::string got;
  auto fut = spawn(io, read_until_eof(s, got));
  wait_ready(io, fut);
  EXPECT_TRUE(*fut.get());
  return got;
}

TEST(Connection, AnUpgradeDribbledInIsCutAtTheLimitAsAWhole) {
  asio::io_context io;
  Pair pair(io);
  TestHost t;
  auto served = spawn(io, serve(std::move(pair.server), t.host, {.handshake_limit = 300ms}));
  const std::string request = "GET /?token=tok-1 HTTP/1.1\r\nHost: x\r\n";
  const auto started = Clock::now();
  for (std::size_t i = 0; i < request.size() && served.wait_for(0s) != std::future_status::ready; ++i) {
    peer_write(pair.client, request.substr(i, 1));  // a byte well inside the limit every time
    pump(io, 20ms);
  }
  wait_ready(io, served, 2000ms);
  const auto took = Clock::now() - started;
  auto outcome = *served.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message().rfind("websocket error: local proxy handshake: ", 0), 0u)
      << outcome.error().message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(read_to_end(io, pair.client), "");
  EXPECT_EQ(t.feed().subscriber_count(), 0u);
}

TEST(Connection, AWrongTokenGets401WithItsBodyAndNoSubscription) {
  asio::io_context io;
  Pair pair(io);
  TestHost t;
  auto served = spawn(io, serve(std::move(pair.server), t.host));
  peer_write(pair.client,
             "GET /?token=tok-1 HTTP/1.1\r\nHost: x\r\nX-Quvo-Token: tok-2\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string response = read_to_end(io, pair.client);
  wait_ready(io, served);
  auto outcome = *served.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "websocket error: local proxy handshake: invalid or missing token");
  EXPECT_EQ(response.rfind("HTTP/1.1 401 ", 0), 0u) << response;
  EXPECT_NE(response.find("\r\nContent-Length: 24\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\ninvalid or missing token")) << response;
  EXPECT_EQ(t.feed().subscriber_count(), 0u);
}

// Heap bytes in use on this thread's arena (every allocation of these tests is made here).
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A local program that stops reading while a flood goes past makes the client hold about one
// write block and the broadcast's byte budget, not the flood, and its connection is cut (reset)
// once it has fallen behind, though it never reads again.
TEST(Connection, AProgramThatStopsReadingHoldsLittleAndIsCut) {
  asio::io_context io;
  Pair pair(io);
  pair.client.set_option(asio::socket_base::receive_buffer_size(4096));
  TestHost t;
  auto served = spawn(io, serve(std::move(pair.server), t.host, {.behind_limit = 200ms}));
  peer_write(pair.client, kUpgrade);
  for (int i = 0; i < 500 && t.feed().subscriber_count() == 0; ++i) pump(io, 2ms);
  ASSERT_EQ(t.feed().subscriber_count(), 1u);
  pump(io, 20ms);  // the 101 goes out; the program reads nothing from here on

  constexpr std::size_t kEvent = 64 * 1024;
  const std::size_t before = heap_in_use();
  std::size_t peak = 0;
  std::size_t held_peak = 0;
  for (int i = 0; i < 2000 && served.wait_for(0s) != std::future_status::ready; ++i) {
    t.feed().publish(std::make_shared<const std::string>(kEvent, static_cast<char>('a' + i % 26)));
    settle(io);
    peak = std::max(peak, heap_in_use());
    held_peak = std::max(held_peak, t.feed().held_bytes());
  }
  // The flood was 125 MiB; the feed held at most its budget and the message after it.
  EXPECT_LE(held_peak, kFeedBytes + kEvent);
  EXPECT_LT(peak - before, 2u * 1024 * 1024);

  wait_ready(io, served, 10000ms);
  EXPECT_TRUE(served.get()->ok());
  EXPECT_EQ(t.feed().subscriber_count(), 0u);
  EXPECT_EQ(t.feed().held_bytes(), 0u);
  // A reset, not an orderly end behind the data it never read.
  boost::system::error_code ec;
  std::array<char, 65536> sink;
  while (!ec) pair.client.read_some(asio::buffer(sink), ec);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

// A program's frames as the relay passes them on: text injected, a binary message only when it
// is text, every Ping answered while the writer keeps up, its Close answered as the frame codec
// judged it; a text that is not UTF-8 ends the connection with nothing after it injected.
TEST(Connection, WhatAProgramSendsIsInjectedAndItsCloseAnswered) {
  struct Case {
    const char* name;
    std::string frames;
    std::vector<std::string> injected;
    std::string tail;  // what the program reads after the 101
  };
  auto frame = [](std::uint8_t op, std::string_view payload) {
    std::vector<char> out;
    ws::append_frame(out, op, payload, 0x01020304u);
    return std::string(out.begin(), out.end());
  };
  using namespace ws::opcode;
  std::string pings, pongs;
  for (int i = 0; i < 10; ++i) {
    const std::string payload = "p" + std::to_string(i);
    pings += frame(kPing, payload);
    pongs += std::string("\x8a\x02", 2) + payload;
  }
  const Case cases[] = {
      {"ten pings then a close", pings + frame(kClose, "\x03\xe8"), {}, pongs + std::string("\x88\x02\x03\xe8", 4)},
      {"messages then a close",
       frame(kText, "a") + frame(kBinary, "b") + frame(kBinary, "\xff") + frame(kText, "c") +
           frame(kClose, "\x03\xe8" "bye"),
       {"a", "b", "c"}, std::string("\x88\x02\x03\xe8", 4)},
      {"a close with a code never sent", frame(kText, "a") + frame(kClose, "\x03\xed"), {"a"},
       std::string("\x88\x02\x03\xea", 4)},
      {"text that is not UTF-8", frame(kText, "a") + frame(kText, "\xff") + frame(kText, "c"), {"a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair pair(io);
    TestHost t;
    auto served = spawn(io, serve(std::move(pair.server), t.host));
    peer_write(pair.client, kUpgrade + c.frames);
    const std::string got = read_to_end(io, pair.client);
    wait_ready(io, served);
    EXPECT_TRUE(served.get()->ok());
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_EQ(got.rfind("HTTP/1.1 101 ", 0), 0u) << got;
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(got.substr(head_end + 4), c.tail);
    EXPECT_EQ(t.taken(), c.injected);
  }
}
}  // namespace
