// The WebSocket driver: through a scripted stream for every error path and every way bytes
// can be cut, and against real peers on 127.0.0.1 (a WebSocket server with permessage-deflate
// in both context modes, and a raw server for what no correct server sends).
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "codec/ws/receive_events.hpp"
#include "codec/ws/server_frames.hpp"
#include "core/transport/tls/config.hpp"
#include "core/transport/ws_transport.hpp"
#include "support/loopback.hpp"
#include "support/scripted_stream.hpp"
#include "support/tls_servers.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;
using namespace boost::asio::experimental::awaitable_operators;
namespace websocket = boost::beast::websocket;
namespace ws = quvo::codec::ws;
using ws::DeflateMode;

using Received = Result<std::optional<Message>>;

// connect_ws along the route of these texts.
asio::awaitable<Result<WsTransport>> connect_ws_to(const std::string& url, std::optional<std::string> proxy,
                                                   std::string user_agent, std::string origin,
                                                   tls::ConfigPtr roots = nullptr) {
  // read_endpoint turns the URL and the proxy text into a route. A bad URL, such as one with an
  // unsupported scheme, fails here before any connection is tried. A null roots pointer leaves TLS
  // trusting the built-in roots, as SecureSchemesTrustOnlyTheBuiltInRootsByDefault checks.
  auto route = read_endpoint(url, proxy, /*force_ws=*/true).route;
  if (!route) co_return fail(std::move(route).error());
  co_return co_await connect_ws(std::move(*route), std::move(user_agent), std::move(origin), std::move(roots));
}

// Turns a receive result into one string that can be compared. An error gets "error: " before its
// message, an empty optional becomes "end of stream", and anything else is the message text.
std::string describe(const Received& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "end of stream";
  // Three dereferences: the Result, then the optional, then the Message down to its text.
  return ***r;
}

// The client's frames on the wire, unmasked: "text:hello", "pong:abc", "close:03e9".
std::vector<std::string> client_frames(std::string_view wire) {
  std::vector<std::string> out;
  while (!wire.empty()) {
    // The header is parsed with Role::Server, as the server side that reads client frames. A parse
    // error, a header not yet complete, or a frame longer than what remains each end the list with
    // one "garbage" entry.
    auto h = ws::parse_header(wire, ws::Role::Server);
    if (!h || !*h || wire.size() < (*h)->frame_size()) {
      out.push_back("garbage");
      break;
    }
    // Every client frame must be final, masked and uncompressed.
    EXPECT_TRUE((*h)->fin && (*h)->masked && !(*h)->rsv1);
    std::string payload(wire.substr((*h)->size, (*h)->payload_len));
    // XORing with the same key a second time removes the mask.
    ws::apply_mask(payload.data(), payload.size(), (*h)->mask);
    switch ((*h)->opcode) {
      case ws::opcode::kText: out.push_back("text:" + payload); break;
      case ws::opcode::kPong: out.push_back("pong:" + payload); break;
      case ws::opcode::kClose: out.push_back("close:" + hex(payload)); break;
      default: out.push_back("opcode " + std::to_string((*h)->opcode));
    }
    wire.remove_prefix((*h)->frame_size());
  }
  return out;
}

// The key is 16 bytes in base64, so it is 24 characters long. An empty string comes back when the
// header is missing.
std::string key_of(const std::string& request) {
  static const std::string kName = "Sec-WebSocket-Key: ";
  const auto at = request.find(kName);
  if (at == std::string::npos) return {};
  return request.substr(at + kName.size(), 24);
}

// A minimal 101 reply whose accept value is derived from the request's key. The extensions header
// is added only when one is given, and the final blank line ends the headers.
std::string ok_response(const std::string& key, const std::string& extensions = "") {
  std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + ws::accept_for(key) + "\r\n";
  if (!extensions.empty()) r += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
  return r + "\r\n";
}

// A fixed route for upgrades over a scripted stream, where no socket is ever opened.
const Route kRoute{"127.0.0.1", 1, {false, "/"}, std::nullopt};

// ---- the driver over a scripted stream ----

class Scripted : public ::testing::Test {
 protected:
  // Fixed mask keys make the client's frames reproducible. notified counts each time a control
  // reply is queued for the writer.
  explicit Scripted(DeflateMode mode = DeflateMode::None) {
    auto [stream, s] = scripted(io);
    script = s;
    transport.emplace(std::move(stream), mode, std::string_view(), ws::MaskKeys({1, 2}));
    transport->on_control_queued([this] { ++notified; });
  }

  Received recv() { return run_co(io, transport->receive()); }
  std::string recv_text() { return describe(recv()); }

  asio::io_context io;
  std::shared_ptr<Script> script;
  std::optional<WsTransport> transport;
  int notified = 0;
};

// The Pong is queued during the receive, not written. The next send writes it ahead of the text,
// both in one write.
TEST_F(Scripted, PingIsAnsweredBeforeTheNextMessageInOneWrite) {
  script->push(server_frame(9, "abc") + server_frame(1, "x"));
  EXPECT_EQ(recv_text(), "x");
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(transport->control_pending());
  ASSERT_TRUE(run_co(io, transport->send("hello")).ok());
  EXPECT_EQ(script->writes, 1);
  EXPECT_EQ(client_frames(script->written), (std::vector<std::string>{"pong:abc", "text:hello"}));
  EXPECT_FALSE(transport->control_pending());
}

// Ten Pings read together while the writer keeps up get ten Pongs, in order, in one write.
TEST_F(Scripted, EveryPingIsAnsweredWhileTheWriterKeepsUp) {
  // Ten Pings p0 to p9, and the Pongs expected for them in the same order.
  std::string pings;
  std::vector<std::string> pongs;
  for (int i = 0; i < 10; ++i) {
    pings += server_frame(9, "p" + std::to_string(i));
    pongs.push_back("pong:p" + std::to_string(i));
  }
  script->push(pings);
  // The receive stays pending after handling all ten Pings, so settle runs io until the receive
  // blocks on the next read.
  auto waiting = spawn(io, transport->receive());
  settle(io);
  EXPECT_TRUE(script->read_waiting());
  EXPECT_EQ(notified, 10);
  // flush_control writes every queued Pong, as the writer does when on_control_queued wakes it.
  ASSERT_TRUE(run_co(io, transport->flush_control()).ok());
  EXPECT_EQ(client_frames(script->written), pongs);
  ASSERT_TRUE(run_co(io, transport->flush_control()).ok());  // nothing waits: nothing written
  EXPECT_EQ(script->writes, 1);
  script->push(server_frame(1, "late"));
  // The receive spawned before the Pings still completes, with the next message.
  wait_ready(io, waiting);
  EXPECT_EQ(describe(*waiting.get()), "late");
}

TEST_F(Scripted, ServerCloseIsRepliedWithItsStatusCode) {
  // The frame after the Close is never delivered; the Close itself ends the stream.
  script->push(server_frame(8, "\x03\xE9" "going away") + server_frame(1, "ignored"));
  EXPECT_EQ(recv_text(), "end of stream");
  EXPECT_EQ(notified, 1);
  const int reads = script->reads;
  EXPECT_EQ(recv_text(), "end of stream");
  // A second receive after the end reads nothing more from the stream.
  EXPECT_EQ(script->reads, reads);
  // Also checks the prefix describe puts on an ordinary I/O error value.
  EXPECT_EQ(describe(Received(fail(ErrorKind::IoFailed, "x"))), "error: I/O error: x");
  auto sent = run_co(io, transport->send("too late"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "websocket error: connection closed");
  // close() sends the queued reply carrying the server's status bytes 03 E9, then shuts the stream
  // down.
  ASSERT_TRUE(run_co(io, transport->close()).ok());
  EXPECT_EQ(client_frames(script->written), (std::vector<std::string>{"close:03e9"}));
  EXPECT_TRUE(script->shut_down);
}

// A writer held up (a server that stops reading) never answers a Ping flood with a Pong each:
// behind the write under way waits one Pong, the newest, and a Close reply keeps its place
// behind it.
TEST_F(Scripted, PongsBehindAStuckWriteStayOne) {
  // Writes now block, so the send below stays under way while the flood arrives.
  script->hold_writes();
  auto sending = spawn(io, transport->send("hello"));
  settle(io);
  ASSERT_TRUE(script->write_waiting());
  std::string pings;
  // Each payload is 118 letters plus six digits, 124 bytes, which is under the 125-byte control
  // limit. A framed client Pong is then 130 bytes, so 20000 of them would hold 2.6 MB against the
  // 256 KiB bound below.
  for (int i = 0; i < 20000; ++i) pings += server_frame(9, std::string(118, 'a') + std::to_string(100000 + i));
  script->push(pings + server_frame(8, "\x03\xE8"));
  EXPECT_EQ(recv_text(), "end of stream");
  // The 20000 Pings and the Close each queue a control reply.
  EXPECT_EQ(notified, 20001);
  EXPECT_LT(transport->held_bytes(), 256u * 1024);
  EXPECT_TRUE(transport->close_reply_pending());
  script->release_writes();
  wait_ready(io, sending);
  ASSERT_TRUE(sending.get()->ok());
  ASSERT_TRUE(run_co(io, transport->close()).ok());
  // Only the Pong for the last Ping survives, with the digits 100000 + 19999 = 119999, and after
  // it the Close reply with its status.
  EXPECT_EQ(client_frames(script->written),
            (std::vector<std::string>{"text:hello", "pong:" + std::string(118, 'a') + "119999", "close:03e8"}));
}

// A flood read in one go while no write is under way is owed at most kOwedPongBytes of Pongs:
// past that the newest Ping's Pong replaces them.
TEST_F(Scripted, PongsOwedToAFloodAreBounded) {
  std::string pings;
  for (int i = 0; i < 20000; ++i) pings += server_frame(9, std::string(118, 'a') + std::to_string(100000 + i));
  script->push(pings + server_frame(1, "x"));
  // All 20000 Pings come before the text, so the receive handles them while no write is under way.
  EXPECT_EQ(recv_text(), "x");
  EXPECT_LT(transport->held_bytes(), 256u * 1024);
  ASSERT_TRUE(run_co(io, transport->flush_control()).ok());
  const auto pongs = client_frames(script->written);
  // At most the owed budget plus one framed 124-byte Pong: the newest, which replaces the Pongs
  // that no longer fit.
  EXPECT_LE(script->written.size(), ws::kOwedPongBytes + ws::framed_size(124));
  ASSERT_FALSE(pongs.empty());
  EXPECT_EQ(pongs.back(), "pong:" + std::string(118, 'a') + "119999");
}

// A Close the protocol forbids fails the receive with the reason and is answered with the code
// that says what was wrong, not echoed.
TEST_F(Scripted, FaultyCloseIsAnsweredWithTheCodeOfItsFault) {
  struct Case {
    std::string payload;
    std::string error;
    std::string reply;
  };
  // Status 03 ED may not appear on the wire, and a 1-byte payload cannot hold a code, so both earn
  // 03 EA. A reason containing C3 28, a lead byte followed by a byte that is not a continuation,
  // earns 03 EF.
  const Case cases[] = {
      {std::string("\x03\xED", 2), "websocket error: invalid close code 1005", "close:03ea"},
      {std::string("\x03", 1), "websocket error: close frame with a 1-byte payload", "close:03ea"},
      {std::string("\x03\xE8\xC3\x28", 4), "websocket error: close reason is not valid UTF-8", "close:03ef"},
  };
  for (const auto& c : cases) {
    // Each case gets its own io_context and transport; the fixture's are not used here.
    asio::io_context io2;
    auto [stream, script2] = scripted(io2);
    WsTransport t(std::move(stream), DeflateMode::None, std::string_view(), ws::MaskKeys({1, 2}));
    // The Ping before the faulty Close shows that its Pong still goes out ahead of the close
    // reply.
    script2->push(server_frame(9, "p") + server_frame(8, c.payload));
    EXPECT_EQ(describe(run_co(io2, t.receive())), "error: " + c.error);
    EXPECT_TRUE(t.close_reply_pending());
    // After the failed receive the stream counts as ended, and does not report the failure again.
    EXPECT_EQ(describe(run_co(io2, t.receive())), "end of stream");
    ASSERT_TRUE(run_co(io2, t.close()).ok());
    EXPECT_EQ(client_frames(script2->written), (std::vector<std::string>{"pong:p", c.reply}));
  }
}

TEST_F(Scripted, CloseReplyFlushedByTheWriterIsNotWrittenTwice) {
  // An empty Close carries no status, so the reply is an empty Close as well.
  script->push(server_frame(8, ""));
  EXPECT_EQ(recv_text(), "end of stream");
  ASSERT_TRUE(run_co(io, transport->flush_control()).ok());
  // The reply that flush_control already wrote must not be sent a second time by close().
  ASSERT_TRUE(run_co(io, transport->close()).ok());
  EXPECT_EQ(client_frames(script->written), (std::vector<std::string>{"close:"}));
}

TEST_F(Scripted, OwnCloseSendsNormalClosure) {
  // With no Close from the server, close() sends 03 E8 and shuts the stream down; a later receive
  // reports the end.
  ASSERT_TRUE(run_co(io, transport->close()).ok());
  EXPECT_EQ(client_frames(script->written), (std::vector<std::string>{"close:03e8"}));
  EXPECT_TRUE(script->shut_down);
  EXPECT_EQ(recv_text(), "end of stream");
}

TEST_F(Scripted, NothingFollowsATornWrite) {
  // Each write_some takes at most 3 bytes, so the frame is torn after its first three bytes.
  script->max_write = 3;
  script->fail_after(1);  // the first write_some takes 3 bytes, the second fails
  auto sent = run_co(io, transport->send("hello world"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "I/O error: Connection reset by peer");
  auto closed = run_co(io, transport->close());
  EXPECT_FALSE(closed.ok());  // the shutdown fails too, and says so
  // No close frame follows the torn one: the stream holds only those 3 bytes.
  EXPECT_EQ(script->written.size(), 3u);
}

TEST_F(Scripted, PeerClosingMidFrameIsEndOfStream) {
  // The header announces 5 payload bytes but only 2 arrive before EOF. The cut frame is dropped,
  // and the stream ends without an error.
  script->push("\x81\x05he");
  script->push_eof();
  EXPECT_EQ(recv_text(), "end of stream");
  auto sent = run_co(io, transport->send("x"));
  // Once the stream has ended, a send fails as closed instead of writing.
  EXPECT_EQ(sent.error().message(), "websocket error: connection closed");
}

TEST_F(Scripted, ReadErrorIsAnIoError) {
  script->push_error(asio::error::connection_reset);
  EXPECT_EQ(recv_text(), "error: I/O error: Connection reset by peer");
}

TEST_F(Scripted, ProtocolErrorEndsTheReceive) {
  script->push(server_frame(1, "ok") + server_frame(3, ""));
  EXPECT_EQ(recv_text(), "ok");
  auto r = recv();
  ASSERT_FALSE(r.ok());
  // Protocol faults come back as WebSocketFailed, kept apart from I/O errors.
  EXPECT_EQ(r.error().kind, ErrorKind::WebSocketFailed);
  EXPECT_EQ(r.error().message(), "websocket error: unknown opcode 0x3");
}

TEST_F(Scripted, AbandonedReceiveKeepsItsBytes) {
  script->push("\x81\x05he");
  // The receive races a 30 ms timer. The || operator yields a variant whose index 1 means the
  // timer finished first and the receive was cancelled.
  bool timer_won = run_co(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    auto v = co_await (transport->receive() || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  // The cancelled receive leaves no read pending, and "he" stays buffered. The next receive
  // completes "hello" with the "llo" that arrives later.
  EXPECT_FALSE(script->read_waiting());
  script->push("llo");
  EXPECT_EQ(recv_text(), "hello");
}

TEST_F(Scripted, BufferedMessagesAreTakenWithoutReading) {
  script->push(server_frame(1, "a") + server_frame(1, "b") + server_frame(2, "\xFF\x41"));
  EXPECT_EQ(recv_text(), "a");
  const int reads = script->reads;
  // try_receive takes messages that are already complete in the buffer, without reading. It
  // returns an empty optional once none are left, and the read count stays the same.
  auto b = transport->try_receive();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(describe(*b), "b");
  auto c = transport->try_receive();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(describe(*c), "\xEF\xBF\xBD" "A");
  EXPECT_FALSE(transport->try_receive().has_value());
  EXPECT_EQ(script->reads, reads);
}

TEST_F(Scripted, EachSendIsOneFrameWithTheShortestLengthCode) {
  const std::string_view batch[] = {std::string_view("first"), std::string_view("")};
  // send_many writes each string as its own frame, the empty string included.
  ASSERT_TRUE(run_co(io, transport->send_many(batch)).ok());
  // 125, 1000 and 70000 bytes need the 7-bit length, the 16-bit code 126 and the 64-bit code 127.
  for (std::size_t len : {125, 1000, 70000}) ASSERT_TRUE(run_co(io, transport->send(std::string(len, 'm'))).ok());
  auto frames = client_frames(script->written);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], "text:first");
  EXPECT_EQ(frames[1], "text:");
  std::size_t at = ws::framed_size(5) + ws::framed_size(0);
  for (auto [len, code] : {std::pair<std::size_t, int>{125, 125}, {1000, 126}, {70000, 127}}) {
    // The second byte of each frame is the mask bit 0x80 combined with the length code.
    // framed_size steps from one frame to the next, and landing exactly on the end shows that no
    // byte was added.
    EXPECT_EQ(static_cast<unsigned char>(script->written[at + 1]), 0x80 | code);
    at += ws::framed_size(len);
  }
  EXPECT_EQ(at, script->written.size());
}

// Every operation in turn fails: each failure comes back as an I/O error value, and nothing
// hangs or crashes on the way.
TEST(ScriptedFailures, EveryOperationFailingInTurn) {
  for (int n = 0; n < 12; ++n) {
    asio::io_context io;
    auto [stream, script] = scripted(io);
    script->push(server_frame(1, "one") + server_frame(9, "p"));
    script->push(server_frame(1, "two"));
    script->push_eof();
    script->max_write = 7;
    // fail_after(n) lets n stream operations succeed and fails the next one with connection_reset.
    // A max_write of 7 spreads each frame over several writes.
    script->fail_after(n);
    WsTransport t(std::move(stream), DeflateMode::None);
    std::vector<std::string> got;
    auto note = [&](const auto& r) { got.push_back(r.ok() ? "ok" : r.error().message()); };
    note(run_co(io, t.receive()));
    note(run_co(io, t.receive()));
    note(run_co(io, t.send("three")));
    note(run_co(io, t.close()));
    bool failed = false;
    // Every failure must be the same reset error, whichever operation it hit.
    for (const auto& g : got) {
      if (g == "ok") continue;
      EXPECT_EQ(g, "I/O error: Connection reset by peer") << n;
      failed = true;
    }
    EXPECT_EQ(failed, n < 8) << n;  // 3 reads, 4 partial writes, 1 shutdown (the EOF is never read)
  }
}

// A random server stream of plain, fragmented and compressed messages with pings in between,
// handed over in random chunks: every message comes out whole and in order, the newest ping is
// answered, and the read buffer goes back to its idle size at the end.
class RandomCuts : public ::testing::TestWithParam<DeflateMode> {};

TEST_P(RandomCuts, NeverChangeTheMessages) {
  const DeflateMode mode = GetParam();
  // Each mode has its own fixed seed, so every run repeats the same streams.
  std::mt19937 rng(7 + static_cast<int>(mode));
  for (int round = 0; round < 12; ++round) {
    // The compressor resets its window only in ResetPerMessage, matching the mode the transport is
    // built with.
    Compressor z(mode == DeflateMode::ResetPerMessage);
    std::vector<std::string> messages, pongs;
    std::string wire;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      // One message in six is up to 150000 bytes, so the read buffer must grow; the rest stay
      // under 300 bytes.
      std::size_t len = rng() % 6 == 0 ? rng() % 150000 : rng() % 300;
      std::string m(len, 'a');
      // Each letter is drawn from either the first 3 letters or all 26, which mixes repetitive and
      // varied text. Every byte is ASCII, so the text is valid under either opcode.
      for (auto& c : m) c = static_cast<char>('a' + rng() % (rng() % 2 ? 3 : 26));
      messages.push_back(m);
      // With deflate on, two messages in three are compressed and the rest are sent plain.
      const bool compress = mode != DeflateMode::None && rng() % 3 != 0;
      std::string payload = compress ? z.message(m) : m;
      // A third of the messages longer than 2 bytes are split in two, with a Ping between the
      // halves. The cut lies between 1 and size-1, so neither fragment is empty, and only the
      // first fragment carries RSV1.
      if (rng() % 3 == 0 && payload.size() > 2) {
        const std::size_t cut = 1 + rng() % (payload.size() - 1);
        wire += server_frame(1, payload.substr(0, cut), false, compress);
        std::string ping = "p" + std::to_string(i);
        pongs.push_back("pong:" + ping);
        wire += server_frame(9, ping);
        wire += server_frame(0, payload.substr(cut), true);
      } else {
        wire += server_frame(rng() % 2 ? 1 : 2, payload, true, compress);
      }
    }
    asio::io_context io;
    auto [stream, script] = scripted(io);
    for (std::size_t at = 0; at < wire.size();) {
      // Chunks are either 1 to 8 bytes or up to 70000 bytes, so cuts fall inside headers and also
      // across many whole frames.
      std::size_t n = rng() % 3 == 0 ? 1 + rng() % 8 : 1 + rng() % 70000;
      n = std::min(n, wire.size() - at);
      script->push(wire.substr(at, n));
      at += n;
    }
    WsTransport t(std::move(stream), mode);
    for (int i = 0; i < count; ++i) {
      auto got = run_co(io, t.receive());
      ASSERT_TRUE(got.ok() && *got) << describe(got);
      ASSERT_EQ(***got, messages[i]) << "round " << round << " message " << i;
    }
    ASSERT_TRUE(run_co(io, t.flush_control()).ok());
    EXPECT_EQ(client_frames(script->written), pongs);  // no write was under way: every Ping answered
    // One more receive is left waiting for the next read, so the buffers can be measured at rest.
    auto idle = spawn(io, t.receive());
    settle(io);
    EXPECT_TRUE(script->read_waiting());
    // After the large messages, the read buffer must shrink back to its idle capacity.
    EXPECT_EQ(t.read_capacity(), kWsIdleRead);
    // Keep context may keep its full 32 KiB window and zlib's state beside it, no more.
    const std::size_t window = mode == DeflateMode::KeepContext ? 32768 + 8192 : 0;
    EXPECT_LE(t.held_bytes(), kWsIdleRead + 4096 + window) << "round " << round;
    // EOF lets the waiting receive finish, with end of stream.
    script->push_eof();
    wait_ready(io, idle);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomCuts,
                         ::testing::Values(DeflateMode::None, DeflateMode::KeepContext, DeflateMode::ResetPerMessage));

TEST(ScriptedMemory, AnnouncedFrameTakesRoomOnlyAsItsBytesArrive) {
  asio::io_context io;
  auto [stream, script] = scripted(io);
  WsTransport t(std::move(stream), DeflateMode::None);
  // 0x7F selects the 64-bit length. This is a final text frame announcing 67108864 bytes, of which
  // 1000 arrive with the header.
  script->push("\x81\x7F" + be64(67108864) + std::string(1000, 'x'));
  for (int i = 0; i < 20; ++i) script->push(std::string(100, 'y'));  // a trickle of reads
  auto waiting = spawn(io, t.receive());
  settle(io);
  EXPECT_TRUE(script->read_waiting());
  // 2 header bytes, 8 length bytes, 1000 bytes and twenty chunks of 100 make 3010 bytes buffered.
  EXPECT_EQ(t.buffered(), 3010u);
  // The buffer grows with the bytes that came, at most two steps for these 3010, not toward the 64
  // MiB announced.
  EXPECT_LE(t.read_capacity(), 2 * codec::kReadBufferStep);
  script->push_eof();
  wait_ready(io, waiting);
  EXPECT_EQ(describe(*waiting.get()), "end of stream");
}

// An announcement of 2^63 bytes is refused from its header alone; run in a child so that a
// reservation of that size would be a failed test, not a dead run.
bool huge_announcement_is_refused() {
  asio::io_context io;
  auto [stream, script] = scripted(io);
  WsTransport t(std::move(stream), DeflateMode::KeepContext);
  // 0x82 with 0x7F is a final binary frame with a 64-bit length of 2^63.
  script->push("\x82\x7F" + be64(std::uint64_t{1} << 63));
  auto r = run_co(io, t.receive());
  // Besides giving the error text, the read buffer must not have grown past one step.
  return !r.ok() && r.error().kind == ErrorKind::WebSocketFailed &&
         r.error().message() == "websocket error: frame of 9223372036854775808 bytes is too large" &&
         t.read_capacity() <= codec::kReadBufferStep;
}

TEST(ScriptedMemoryDeathTest, TwoToTheSixtyThirdIsRefusedWithoutTouchingMemory) {
  // EXPECT_EXIT runs the statement in a child process. The test passes only on exit code 0,
  // meaning everything was refused as expected.
  EXPECT_EXIT(std::exit(huge_announcement_is_refused() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---- the handshake over a scripted stream ----

struct Upgraded {
  // The upgrade's result, together with the script, which is kept so tests can inspect the reads
  // and writes afterward.
  Result<WsTransport> transport;
  std::shared_ptr<Script> script;
};

// Runs the upgrade; `answer` gets the request's key and scripts the server's side.
template <class Answer>
Upgraded run_upgrade(asio::io_context& io, Answer answer, std::string_view ua = "ua") {
  // When settle returns, the request has been written and the upgrade is waiting for a response.
  // answer then scripts the reply for the key read from what was written.
  auto [stream, script] = scripted(io);
  auto fut = spawn(io, upgrade(std::move(stream), kRoute, ua, "https://o.example"));
  settle(io);
  answer(*script, key_of(script->written));
  wait_ready(io, fut);
  return {std::move(*fut.get()), script};
}

TEST(ScriptedHandshake, FramesThatCameWithTheResponseAreReceivedFirst) {
  asio::io_context io;
  auto up = run_upgrade(io, [](Script& s, const std::string& key) {
    // The 101 reply and two frames arrive in one chunk; server_no_context_takeover selects
    // ResetPerMessage.
    s.push(ok_response(key, "permessage-deflate; server_no_context_takeover") + server_frame(1, "hi") +
           server_frame(1, "there"));
  });
  ASSERT_TRUE(up.transport.ok()) << up.transport.error().message();
  EXPECT_EQ(up.transport->deflate_mode(), DeflateMode::ResetPerMessage);
  const int reads = up.script->reads;
  EXPECT_EQ(describe(run_co(io, up.transport->receive())), "hi");
  EXPECT_EQ(describe(run_co(io, up.transport->receive())), "there");
  // The frames that came with the response are served from the buffer, with no further read.
  EXPECT_EQ(up.script->reads, reads);
  EXPECT_LE(up.transport->read_capacity(), kWsIdleRead);  // the 64 KiB response buffer is not kept
}

TEST(ScriptedHandshake, ResponseArrivingByteByByte) {
  asio::io_context io;
  auto up = run_upgrade(io, [](Script& s, const std::string& key) {
    // Every byte of the response and of the frame arrives alone. A bare permessage-deflate selects
    // KeepContext.
    for (char c : ok_response(key, "permessage-deflate") + server_frame(1, "ok")) s.push(std::string(1, c));
  });
  ASSERT_TRUE(up.transport.ok()) << up.transport.error().message();
  EXPECT_EQ(up.transport->deflate_mode(), DeflateMode::KeepContext);
  EXPECT_EQ(describe(run_co(io, up.transport->receive())), "ok");
}

struct HandshakeFault {
  const char* name;
  std::function<void(Script&, const std::string&)> answer;
  const char* expected;
};

class ScriptedHandshakeFaults : public ::testing::TestWithParam<HandshakeFault> {};

TEST_P(ScriptedHandshakeFaults, Texts) {
  asio::io_context io;
  // Each faulty answer must make the upgrade fail with exactly the expected message.
  auto up = run_upgrade(io, GetParam().answer);
  ASSERT_FALSE(up.transport.ok());
  EXPECT_EQ(up.transport.error().message(), GetParam().expected);
}

// In not_utf8, the status text C0 AF is an overlong form, so the whole response fails the UTF-8
// check.
INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedHandshakeFaults,
    ::testing::Values(
        HandshakeFault{"closed_at_once", [](Script& s, auto&) { s.push_eof(); },
                       "websocket error: connection closed during the handshake"},
        HandshakeFault{"closed_midway", [](Script& s, auto&) { s.push("HTTP/1.1 101 OK\r\nUpg"); s.push_eof(); },
                       "websocket error: connection closed during the handshake"},
        HandshakeFault{"read_error", [](Script& s, auto&) { s.push_error(asio::error::connection_reset); },
                       "I/O error: Connection reset by peer"},
        HandshakeFault{"too_large",
                       [](Script& s, auto&) {
                         // 17 chunks of 1000 bytes with no blank line, 17000 bytes in all, pass
                         // the limit on the size of the response.
                         for (int i = 0; i < 17; ++i) s.push(std::string(1000, 'h'));
                       },
                       "websocket error: handshake response is too large"},
        HandshakeFault{"not_101", [](Script& s, auto&) { s.push("HTTP/1.1 403 Forbidden\r\n\r\n"); },
                       "websocket error: HTTP error: 403"},
        HandshakeFault{"no_upgrade",
                       [](Script& s, const std::string& key) {
                         s.push("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + ws::accept_for(key) + "\r\n\r\n");
                       },
                       "websocket error: handshake response has no 'Upgrade: websocket'"},
        HandshakeFault{"wrong_accept",
                       [](Script& s, auto&) { s.push("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: x\r\n\r\n"); },
                       "websocket error: handshake response has a wrong Sec-WebSocket-Accept"},
        HandshakeFault{"not_utf8", [](Script& s, auto&) { s.push("HTTP/1.1 101 \xC0\xAF\r\n\r\n"); },
                       "websocket error: handshake response is not UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedHandshake, WriteFailureIsAnIoError) {
  asio::io_context io;
  auto [stream, script] = scripted(io);
  // The very first operation, writing the request, fails with broken_pipe.
  script->fail_after(0, asio::error::broken_pipe);
  auto r = run_co(io, upgrade(std::move(stream), kRoute, "ua", "o"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: Broken pipe");
}

TEST(ScriptedHandshake, LineBreakInTheUserAgentWritesNothing) {
  asio::io_context io;
  auto [stream, script] = scripted(io);
  // A CR LF in the user agent is refused before anything is written, so no extra header line
  // reaches the wire.
  auto r = run_co(io, upgrade(std::move(stream), kRoute, "agent\r\n", "o"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "websocket error: header User-Agent contains a line break");
  EXPECT_TRUE(script->written.empty());
}

// ---- real peers on 127.0.0.1 ----

// Reads the upgrade request from a raw socket.
asio::awaitable<std::string> read_request(tcp::socket& s) {
  asio::streambuf buf;
  // async_read_until may read past the blank line; only the first n bytes, up to and including the
  // delimiter, form the request.
  const std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
  std::string request(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  co_return request;
}

const std::string kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36";

TEST(RealPeer, RequestOnTheWireAndFramesInTheSameSegment) {
  asio::io_context io;
  Listener listener(io);
  std::string request;
  // A named closure: the coroutine reads its captures through it.
  auto serve = [&]() -> asio::awaitable<tcp::socket> {
    tcp::socket s = co_await listener.accept();
    request = co_await read_request(s);
    // The 101 reply and the first frame go out in one write, so the client must keep the frame it
    // read along with the response.
    const std::string reply = ok_response(key_of(request)) + server_frame(1, "welcome");
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    co_return std::move(s);
  };
  auto server = spawn(io, serve());
  // The fragment after # is not sent. The connection goes straight to the listener, so a proxy
  // text of only spaces counts as no proxy.
  auto t = run_co(io, connect_ws_to(listener.url("ws") + "/game?room=1#lobby", std::string("  "), kChrome, "https://o.example"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(describe(run_co(io, t->receive())), "welcome");
  const std::string key = key_of(request);
  // The request is compared byte for byte: the order of the headers, the Host with its port, the
  // path with its query, and the extension offered.
  EXPECT_EQ(request,
            "GET /game?room=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(listener.port()) + "\r\n"
            "Connection: Upgrade\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
            "User-Agent: " + kChrome + "\r\n"
            "Upgrade: websocket\r\nOrigin: https://o.example\r\nSec-WebSocket-Version: 13\r\n"
            "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n"
            "sec-ch-ua: \"Not A(Brand\";v=\"99\", \"Google Chrome\";v=\"121\", \"Chromium\";v=\"121\"\r\n"
            "sec-ch-ua-mobile: ?0\r\nsec-ch-ua-platform: \"Linux\"\r\n"
            "Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: websocket\r\nSec-Fetch-Site: same-site\r\n"
            "Sec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n");
  // The server coroutine must finish as well.
  wait_ready(io, server);
}

// What no correct server sends, from a real socket: each answer and the error it must give.
struct RawCase {
  const char* name;
  std::string answer;  // "{accept}" becomes the right accept value
  // Whether the server shuts its sending side after answering, so that the client sees EOF.
  bool close_after;
  const char* expected;
};

class RawServer : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawServer, AnswerGivesText) {
  const auto& c = GetParam();
  asio::io_context io;
  Listener listener(io);
  // A named closure: the coroutine reads its captures through it.
  auto serve = [&]() -> asio::awaitable<tcp::socket> {
    tcp::socket s = co_await listener.accept();
    const std::string request = co_await read_request(s);
    std::string answer = c.answer;
    if (auto at = answer.find("{accept}"); at != std::string::npos)
      answer.replace(at, 8, ws::accept_for(key_of(request)));
    co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
    if (c.close_after) s.shutdown(tcp::socket::shutdown_send);
    co_return std::move(s);
  };
  auto server = spawn(io, serve());
  std::string got;
  auto t = run_co(io, connect_ws_to(listener.url("ws"), std::nullopt, "ua", "https://o.example"));
  if (!t.ok()) {
    got = t.error().message();
  } else {
    std::vector<std::string> all;
    // At most 10 receives, stopping at the first error or end of stream. The results are joined
    // with " | ".
    for (int i = 0; i < 10; ++i) {
      auto r = run_co(io, t->receive());
      all.push_back(describe(r));
      if (!r || !*r) break;
    }
    for (const auto& a : all) got += (got.empty() ? "" : " | ") + a;
  }
  EXPECT_EQ(got, c.expected);
  wait_ready(io, server);
}

// A 101 reply without a Connection header, which the client accepts, as
// mixed_case_upgrade_no_connection also shows.
const std::string kOk = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n";

// mixed_case_upgrade_no_connection shows that the Upgrade name and value are compared without
// regard to case. closes_mid_frame announces 0x10, that is 16 bytes, sends 7 and closes, which
// ends the stream without an error. too_large sends 17000 bytes with no blank line.
INSTANTIATE_TEST_SUITE_P(
    Answers, RawServer,
    ::testing::Values(
        RawCase{"closes_before_answering", "", true, "websocket error: connection closed during the handshake"},
        RawCase{"http_error", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "websocket error: HTTP error: 200"},
        RawCase{"no_upgrade", "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", false,
                "websocket error: handshake response has no 'Upgrade: websocket'"},
        RawCase{"wrong_accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", false,
                "websocket error: handshake response has a wrong Sec-WebSocket-Accept"},
        RawCase{"too_large", "HTTP/1.1 101 OK\r\n" + std::string(17000, 'x'), false,
                "websocket error: handshake response is too large"},
        RawCase{"not_utf8", "HTTP/1.1 101 OK\r\nX: \xFF\r\n\r\n", false, "websocket error: handshake response is not UTF-8"},
        RawCase{"mixed_case_upgrade_no_connection",
                "HTTP/1.1 101 OK\r\nuPgRaDe: WEBSOCKET\r\nSec-WebSocket-Accept: {accept}\r\n\r\n" + server_frame(1, "fine"),
                true, "fine | end of stream"},
        RawCase{"closes_mid_frame", kOk + server_frame(1, "whole") + "\x81\x10partial", true,
                "whole | end of stream"},
        RawCase{"rsv2", kOk + std::string("\xA1\x00", 2), false, "error: websocket error: server frame has RSV2/RSV3 set"},
        RawCase{"compressed_not_negotiated", kOk + server_frame(1, "x", true, true), false,
                "error: websocket error: compressed frame without negotiated permessage-deflate"},
        RawCase{"too_large_frame", kOk + "\x81\x7F" + be64(67108865), false,
                "error: websocket error: frame of 67108865 bytes is too large"},
        RawCase{"unknown_opcode", kOk + server_frame(0xB, ""), false, "error: websocket error: unknown opcode 0xb"},
        RawCase{"bad_control", kOk + server_frame(9, "", false), false, "error: websocket error: invalid control frame"},
        RawCase{"orphan_continuation", kOk + server_frame(0, "x"), false,
                "error: websocket error: continuation frame without a message"},
        RawCase{"overlapping_messages", kOk + server_frame(1, "x", false) + server_frame(2, "y"), false,
                "error: websocket error: new message started before the previous one ended"},
        RawCase{"rsv1_continuation",
                "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" +
                    server_frame(1, "x", false) + server_frame(0, "y", true, true),
                false, "error: websocket error: RSV1 set on a continuation frame"},
        RawCase{"corrupt_deflate",
                "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" + server_frame(1, "\xFF", true, true),
                false, "error: websocket error: could not inflate a message: invalid block type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealPeer, OtherSchemesAreRefusedBeforeConnecting) {
  // The tcp scheme fails inside read_endpoint, so nothing connects.
  auto tcp_scheme = read_endpoint("tcp://x7q-game.example", std::nullopt, /*force_ws=*/true).route;
  EXPECT_EQ(tcp_scheme.error().message(), "websocket error: unsupported URL scheme: tcp");
}

// wss and https over TLS trusting the test's roots: by name and by address, directly, through
// an HTTP proxy and through an HTTPS proxy (two TLS sessions, nested); and the refusals a
// game server's certificate can earn.
struct SecureCase {
  const char* name;
  // Subject alternative names for the game server's certificate, with the DNS: or IP: prefix that
  // ca.issue takes.
  const char* alt_names;
  const char* url_host;
  const char* scheme;
  // Which proxy, if any, carries the CONNECT before the game server's TLS session.
  enum Proxy { None, Http, Https } proxy = None;
  const char* sni = "localhost";  // as the server saw it
  const char* refusal = nullptr;  // after "TLS error: TLS handshake with the game server failed: "
};

class SecureServer : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecureServer, UpgradeAndTrafficOverTls) {
  const auto& c = GetParam();
  asio::io_context io;
  TestCa ca;
  // The client gets the test CA as its trust roots; the same CA signs the HTTPS proxy's
  // certificate.
  const auto roots = tls::ClientConfig::from_pem(ca.pem());
  Listener listener(io);
  ssl::context ctx = server_context(ca.issue(c.alt_names));
  std::string sni;
  // A named closure: the coroutine reads its captures through it.
  auto serve = [&]() -> asio::awaitable<std::string> {
    // A Beast WebSocket server over TLS, on the socket the listener accepts.
    websocket::stream<ssl::stream<tcp::socket>> ws(co_await listener.accept(), ctx);
    // A failed TLS handshake is returned as text instead of thrown, so in the refusal cases the
    // server coroutine still ends.
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return "handshake: " + ec.message();
    // This is null when the client sent no server name; a URL with an address expects an empty
    // name.
    const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    sni = name ? name : "";
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string("over tls")), asio::use_awaitable);
    boost::beast::flat_buffer in;
    co_await ws.async_read(in, asio::use_awaitable);
    co_return boost::beast::buffers_to_string(in.data());
  };
  auto server = spawn(io, serve());
  std::optional<ConnectProxy> proxy;
  std::optional<std::string> proxy_text;
  if (c.proxy == SecureCase::Http) {
    proxy.emplace(io, std::nullopt);
    proxy_text = "127.0.0.1:" + std::to_string(proxy->port());
  } else if (c.proxy == SecureCase::Https) {
    // The HTTPS proxy presents a localhost certificate from the same CA, so one set of roots
    // covers both nested TLS sessions.
    proxy.emplace(io, ca.issue("DNS:localhost"));
    proxy_text = "https://localhost:" + std::to_string(proxy->port());
  }
  const std::string url = std::string(c.scheme) + "://" + c.url_host + ":" + std::to_string(listener.port()) + "/game";
  auto t = run_co(io, connect_ws_to(url, proxy_text, "ua", "https://o.example", roots));
  // A refused certificate fails the connect as TlsFailed, with the verifier's reason after the
  // fixed prefix.
  if (c.refusal) {
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind, ErrorKind::TlsFailed);
    EXPECT_EQ(t.error().message(), std::string("TLS error: TLS handshake with the game server failed: ") + c.refusal);
    wait_ready(io, server);
    return;
  }
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(describe(run_co(io, t->receive())), "over tls");
  ASSERT_TRUE(run_co(io, t->send("and back")).ok());
  wait_ready(io, server);
  // The server received the client's message intact over TLS.
  EXPECT_EQ(*server.get(), "and back");
  EXPECT_EQ(sni, c.sni);
  if (proxy) {
    ASSERT_EQ(proxy->requests.size(), 1u);
    // The proxy saw exactly one request: a CONNECT to the game server's host.
    EXPECT_EQ(proxy->requests[0].rfind(std::string("CONNECT ") + c.url_host + ":", 0), 0u) << proxy->requests[0];
  }
}

// WssByAddress expects an empty server name because its host is an IP address. WrongName and
// WrongAddress issue certificates that do not match the host the client dials.
INSTANTIATE_TEST_SUITE_P(
    Tls, SecureServer,
    ::testing::Values(
        SecureCase{"WssByName", "DNS:localhost", "localhost", "wss"},
        SecureCase{"HttpsScheme", "DNS:localhost", "localhost", "https"},
        SecureCase{"WssByAddress", "IP:127.0.0.1", "127.0.0.1", "wss", SecureCase::None, ""},
        SecureCase{"WssThroughHttpProxy", "DNS:localhost", "localhost", "wss", SecureCase::Http},
        SecureCase{"WssThroughHttpsProxy", "DNS:localhost", "localhost", "wss", SecureCase::Https},
        SecureCase{"WrongName", "DNS:other.quvo.test", "localhost", "wss", SecureCase::None, "",
                   "certificate verify failed: hostname mismatch"},
        SecureCase{"WrongAddress", "IP:127.0.0.2", "127.0.0.1", "wss", SecureCase::None, "",
                   "certificate verify failed: IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealPeer, SecureSchemesTrustOnlyTheBuiltInRootsByDefault) {
  asio::io_context io;
  TestCa ca;
  TlsEchoServer server(io, ca.issue("DNS:localhost"));
  // No roots are passed, so the test CA is unknown and the certificate chain cannot be verified.
  auto t = run_co(io, connect_ws_to("wss://localhost:" + std::to_string(server.port()) + "/", std::nullopt, "ua", "o"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "TLS error: TLS handshake with the game server failed: certificate verify failed: unable to get local issuer "
            "certificate");
}

TEST(RealPeer, RefusedPortIsAnIoError) {
  asio::io_context io;
  std::uint16_t port;
  {
    // The listener closes at the end of this block, leaving a port that nobody listens on.
    Listener gone(io);
    port = gone.port();
  }
  auto r = run_co(io, connect_ws_to("ws://127.0.0.1:" + std::to_string(port), std::nullopt, "ua", "o"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: Connection refused");
}

// A real WebSocket server with permessage-deflate: compressed messages sharing (or not) the
// window, a compressed fragmented message with a Ping between its fragments, a large message,
// an echo of what the client sends, the Pong for its own Ping, and a server-initiated close
// that the client answers with the server's status code.
class RealServer : public ::testing::TestWithParam<bool> {};

TEST_P(RealServer, CompressedTrafficPingsAndServerClose) {
  // True makes the server drop its compression window after each message.
  const bool no_context = GetParam();
  asio::io_context io;
  Listener listener(io);
  std::string big(300000, '\0');
  // 300000 letters chosen by (i*i) % 26: for i = 0 to 5 that gives a, b, e, j, q, z.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * i) % 26);
  std::vector<std::string> pongs_seen;
  std::string echoed;

  // A named closure: the coroutine reads its captures through it.
  auto serve = [&]() -> asio::awaitable<bool> {
    websocket::stream<tcp::socket> ws(co_await listener.accept());
    websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    pmd.server_no_context_takeover = no_context;
    ws.set_option(pmd);
    // Records the payload of each Pong the client sends, in order.
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_seen.emplace_back(payload);
    });
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    // Three identical messages, so that with context takeover the later ones can refer back to the
    // first.
    for (int i = 0; i < 3; ++i) co_await ws.async_write(asio::buffer(std::string("a repeated event payload")), asio::use_awaitable);
    // A two-frame message with the Ping "mid" between its frames.
    co_await ws.async_write_some(false, asio::buffer(std::string("frag-one ")), asio::use_awaitable);
    co_await ws.async_ping("mid", asio::use_awaitable);
    co_await ws.async_write_some(true, asio::buffer(std::string("frag-two")), asio::use_awaitable);
    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
    // The Ping "abc" comes after the large message, before the server waits to read the echo.
    co_await ws.async_ping("abc", asio::use_awaitable);
    boost::beast::flat_buffer in;
    co_await ws.async_read(in, asio::use_awaitable);
    echoed = boost::beast::buffers_to_string(in.data());
    // going_away is the code that the client's close reply must carry back.
    co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
    // The close completes once the client's reply arrived, carrying the server's own code.
    co_return ws.reason().code == websocket::close_code::going_away;
  };
  auto server = spawn(io, serve());

  auto t = run_co(io, connect_ws_to(listener.url("ws") + "/", std::nullopt, kChrome, "https://o.example"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->deflate_mode(), no_context ? DeflateMode::ResetPerMessage : DeflateMode::KeepContext);
  int notified = 0;
  t->on_control_queued([&] { ++notified; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(run_co(io, t->receive())), "a repeated event payload");
  EXPECT_EQ(describe(run_co(io, t->receive())), "frag-one frag-two");
  auto got_big = run_co(io, t->receive());
  ASSERT_TRUE(got_big.ok() && *got_big);
  // The 300000-byte message arrives whole after the fragmented one.
  EXPECT_EQ(***got_big, big);
  EXPECT_EQ(notified, 1);  // the Ping between the fragments
  ASSERT_TRUE(run_co(io, t->flush_control()).ok());  // as the writer does when woken
  // The next receive answers the Ping "abc" and waits; the writer's flush sends its Pong
  // while nothing else is being sent, then the message.
  auto rest = spawn(io, t->receive());
  // Polls io in 2 ms steps, up to 500 times (about a second), until the Ping "abc" has been
  // queued.
  for (int i = 0; i < 500 && notified < 2; ++i) pump(io, std::chrono::milliseconds(2));
  ASSERT_EQ(notified, 2);
  ASSERT_TRUE(run_co(io, t->flush_control()).ok());
  ASSERT_TRUE(run_co(io, t->send("echo me")).ok());
  wait_ready(io, rest);
  EXPECT_EQ(describe(*rest.get()), "end of stream");  // the server's Close
  // The third control reply queued is the one for the server's Close.
  EXPECT_EQ(notified, 3);
  ASSERT_TRUE(run_co(io, t->close()).ok());  // the reply lets the server's close complete
  wait_ready(io, server);
  EXPECT_TRUE(*server.get());
  EXPECT_EQ(echoed, "echo me");
  // The server saw both Pongs, for "mid" and then "abc".
  EXPECT_EQ(pongs_seen, (std::vector<std::string>{"mid", "abc"}));
}

// Each instance is named after the deflate mode its parameter selects.
INSTANTIATE_TEST_SUITE_P(ContextModes, RealServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ResetPerMessage" : "KeepContext"; });

}  // namespace
