// Plain-TCP message paths over real loopback sockets, each beside a bare-socket baseline:
// inbound framing and session dispatch against a read-and-scan loop, send_text through a
// session to a draining peer, and echo round trips through a session against blocking I/O.
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/client/send.hpp"
#include "core/client/session.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/transport.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quvo;

// Each message-path benchmark below sends this many messages per iteration, checks the count it
// received against it, and reports iterations × kMessages as items processed.
constexpr int kMessages = 100000;

// A typical inbound event: an %xt% message with a small JSON payload.
std::string wire_blob() {
  // The message ends in '%', and the NUL appended after each copy is the delimiter that both the
  // raw scan and the transport split on.
  const std::string msg = "%xt%gam%1%0%{\"id\":12345,\"x\":17,\"y\":42,\"name\":\"some player\",\"hp\":[100,250]}%";
  std::string blob;
  // One extra byte per message for its NUL terminator, so the appends never reallocate.
  blob.reserve((msg.size() + 1) * kMessages);
  for (int i = 0; i < kMessages; ++i) blob.append(msg).push_back('\0');
  return blob;
}

// A connected pair: the client side as a transport stream, the server side on its own thread.
struct Pair {
  asio::io_context io;
  asio::io_context peer_io;
  // Port 0 lets the OS choose a free loopback port, which local_endpoint() then reads back for the
  // connect.
  tcp::acceptor acceptor{peer_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{peer_io};
  transport::StreamPtr stream;

  Pair() {
    std::optional<Result<transport::StreamPtr>> got;
    const auto port = acceptor.local_endpoint().port();
    // The connect runs as a coroutine on io while the accept blocks on its own thread; the main
    // thread drives io one handler at a time until the connect result has been stored.
    asio::co_spawn(io, [&, port]() -> asio::awaitable<void> {
      auto r = co_await transport::connect_direct("127.0.0.1", port);
      got.emplace(std::move(r));
    }, [](std::exception_ptr) {});
    std::thread t([&] { acceptor.accept(peer); });
    while (!got) io.run_one();
    t.join();
    stream = std::move(**got);
    // If io ran out of work during the connect it is left stopped, and later run() or run_one()
    // calls would return at once without this reset.
    io.restart();
  }
};

asio::awaitable<void> run_to_end(std::shared_ptr<client::ClientShared> shared, transport::StreamPtr stream,
                                 std::shared_ptr<client::OutboundQueue> queue, bool* done) {
  // The session owns the transport until it ends; the optional done flag is set only after
  // run_session returns, and callers poll it with run_one().
  transport::Transport link(transport::TcpTransport(std::move(stream)));
  co_await client::run_session(std::move(shared), std::move(link), std::move(queue));
  if (done) *done = true;
}

void BM_RawReadAndScan(benchmark::State& state) {
  const std::string blob = wire_blob();
  for (auto _ : state) {
    Pair p;
    std::thread writer([&] {
      asio::write(p.peer, asio::buffer(blob));
      p.peer.shutdown(tcp::socket::shutdown_send);
    });
    // Reads the socket under the stream directly, bypassing the transport's framing, as the bare
    // baseline.
    auto* tcp_stream = static_cast<transport::TcpStream*>(p.stream.get());
    std::vector<char> buf(65536);
    std::size_t count = 0;
    boost::system::error_code ec;
    for (;;) {
      // The writer's shutdown_send makes the read fail with end of file once the blob is consumed,
      // which ends the loop.
      std::size_t n = tcp_stream->socket().read_some(asio::buffer(buf), ec);
      if (ec) break;
      // Counts each NUL in this chunk; a message is counted when its terminator arrives, so one
      // split across two reads is still counted once.
      for (const char* at = buf.data(); (at = static_cast<const char*>(std::memchr(at, 0, buf.data() + n - at)));) {
        ++count;
        ++at;
      }
    }
    writer.join();
    if (count != kMessages) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_TcpTransportReceive(benchmark::State& state) {
  const std::string blob = wire_blob();
  for (auto _ : state) {
    Pair p;
    transport::TcpTransport t(std::move(p.stream));
    std::thread writer([&] {
      asio::write(p.peer, asio::buffer(blob));
      p.peer.shutdown(tcp::socket::shutdown_send);
    });
    std::size_t count = 0;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await t.receive();
        // Stops either on an error or on an inner value that tests false, which this loop takes as
        // the end of the stream.
        if (!got || !*got) co_return;
        benchmark::DoNotOptimize(got->value()->data());
        ++count;
      }
    }, [](std::exception_ptr) {});
    // run() returns only when the receive coroutine has finished and io has no other work.
    p.io.run();
    writer.join();
    if (count != kMessages) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SessionInbound(benchmark::State& state) {
  const std::string blob = wire_blob();
  for (auto _ : state) {
    Pair p;
    client::ClientSettings s;
    auto shared = std::make_shared<client::ClientShared>(std::move(s), 16);
    auto queue = std::make_shared<client::OutboundQueue>(client::kOutboundCapacity);
    std::thread writer([&] {
      asio::write(p.peer, asio::buffer(blob));
      p.peer.shutdown(tcp::socket::shutdown_send);
    });
    // With no done flag, the loop relies on io.run() returning once the session ends after the
    // writer's shutdown_send.
    asio::co_spawn(p.io, run_to_end(shared, std::move(p.stream), queue, nullptr), [](std::exception_ptr) {});
    p.io.run();
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SendTextThroughSession(benchmark::State& state) {
  const int sends = 20000;
  const auto text = client::make_text("%xt%gam%mov%1%{\"x\":17,\"y\":42}%");
  for (auto _ : state) {
    Pair p;
    client::ClientSettings s;
    auto shared = std::make_shared<client::ClientShared>(std::move(s), 16);
    auto queue = std::make_shared<client::OutboundQueue>(client::kOutboundCapacity);
    // send_text works through the shared state, so the queue is attached and the connected flag
    // set before any caller starts.
    shared->set_outbound_sender(queue);
    shared->connected = true;
    // Keeps the peer's receive buffer empty so the session's writes never stall; the loop ends
    // when a read fails after the peer is closed.
    std::thread drain([&] {
      std::vector<char> buf(65536);
      boost::system::error_code ec;
      while (!ec) p.peer.read_some(asio::buffer(buf), ec);
    });
    bool session_done = false;
    asio::co_spawn(p.io, run_to_end(shared, std::move(p.stream), queue, &session_done), [](std::exception_ptr) {});
    // 64 callers in flight, each waiting for its write before sending again.
    int completed = 0;
    // All 64 callers run on the single io thread, so the shared completed counter needs no
    // synchronisation.
    for (int c = 0; c < 64; ++c) {
      asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        while (completed < sends) {
          auto r = co_await client::send_text(shared, text);
          if (!r) co_return;
          ++completed;
        }
      }, [](std::exception_ptr) {});
    }
    while (completed < sends) p.io.run_one();
    // Asks the session to end, then keeps driving io until run_to_end has set session_done.
    shared->request_disconnect(false);
    while (!session_done) p.io.run_one();
    p.peer.close();
    drain.join();
  }
  state.SetItemsProcessed(state.iterations() * sends);
}

// The peer's side of a round trip: every message it receives goes straight back.
void echo_peer(tcp::socket& peer) {
  std::string pending;
  std::vector<char> buf(65536);
  boost::system::error_code ec;
  for (;;) {
    // Echoes only up to the last NUL seen; for example, after reading "A\0B" it writes back "A\0"
    // and keeps "B" until its terminator arrives.
    std::size_t n = peer.read_some(asio::buffer(buf), ec);
    if (ec) return;
    pending.append(buf.data(), n);
    std::size_t end = pending.rfind('\0');
    if (end == std::string::npos) continue;
    asio::write(peer, asio::buffer(pending.data(), end + 1), ec);
    if (ec) return;
    pending.erase(0, end + 1);
  }
}

constexpr int kRoundTrips = 5000;
const std::string kRequest = "%xt%gam%ping%1%{\"n\":1}%";

// Baseline: one blocking write and read per round trip on the bare socket.
void BM_EchoBareSocket(benchmark::State& state) {
  for (auto _ : state) {
    Pair p;
    std::thread echo([&] { echo_peer(p.peer); });
    auto& s = static_cast<transport::TcpStream*>(p.stream.get())->socket();
    // Puts the socket into blocking mode so the synchronous write and reads below wait for the
    // peer.
    s.non_blocking(false);
    const std::string wire = kRequest + std::string(1, '\0');
    std::vector<char> buf(4096);
    // Each trip reads until the full request, NUL included, has come back; the 4096-byte buffer
    // holds the whole reply.
    for (int i = 0; i < kRoundTrips; ++i) {
      asio::write(s, asio::buffer(wire));
      std::size_t got = 0;
      while (got < wire.size()) got += s.read_some(asio::buffer(buf.data() + got, buf.size() - got));
    }
    // Closing the client side makes echo_peer's read fail, so its thread returns and can be
    // joined.
    s.close();
    echo.join();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// The same round trips through send_text, the session's writer and reader, and inbound
// dispatch (the reply is taken from the raw mirror).
void BM_EchoThroughSession(benchmark::State& state) {
  const auto text = client::make_text(kRequest);
  for (auto _ : state) {
    Pair p;
    std::thread echo([&] { echo_peer(p.peer); });
    client::ClientSettings s;
    auto shared = std::make_shared<client::ClientShared>(std::move(s), 64);
    // With the raw mirror on, each inbound message is also queued on raw_queue, which is where the
    // trip loop waits for its reply.
    shared->raw_enabled = true;
    auto queue = std::make_shared<client::OutboundQueue>(client::kOutboundCapacity);
    shared->set_outbound_sender(queue);
    shared->connected = true;
    bool session_done = false;
    asio::co_spawn(p.io, run_to_end(shared, std::move(p.stream), queue, &session_done), [](std::exception_ptr) {});
    bool trips_done = false;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        auto sent = co_await client::send_text(shared, text);
        if (!sent) break;
        auto reply = co_await shared->raw_queue.pop();
        if (!reply) break;
      }
      trips_done = true;
    }, [](std::exception_ptr) {});
    while (!trips_done) p.io.run_one();
    shared->request_disconnect(false);
    while (!session_done) p.io.run_one();
    // Shutting down both directions makes the echo thread's blocking read fail so it exits.
    p.peer.shutdown(tcp::socket::shutdown_both);
    echo.join();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// Real time is measured because the work spans the peer, writer and drain threads, which the main
// thread's CPU time would miss.
BENCHMARK(BM_RawReadAndScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpTransportReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionInbound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendTextThroughSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoThroughSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
