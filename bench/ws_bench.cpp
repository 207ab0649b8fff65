// WebSocket paths without a network: a 1 MB compressed message inflated and delivered through
// the driver (from a scripted stream) beside zlib alone inflating the same bytes, and the
// per-message cost of small frames (parse, encode, and delivery through the driver).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <zlib.h>

#include "codec/ws/server_frames.hpp"
#include "core/transport/ws_transport.hpp"
#include "support/scripted_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace quvo;
using namespace quvo::transport;
namespace ws = quvo::codec::ws;

// About 1 MB of game-like JSON: records with mixed fields.
std::string megabyte_of_json() {
  // Appends records until the text reaches at least 1,000,000 bytes, then closes the array, the
  // object and the trailing '%'.
  std::string out = "%xt%gbd%1%0%{\"items\":[";
  for (int i = 0; out.size() < 1000000; ++i) {
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(100000 + i * 7) + ",\"x\":" + std::to_string(i % 613) +
           ",\"y\":" + std::to_string((i * 31) % 409) + ",\"name\":\"player-" + std::to_string(i % 997) +
           "\",\"alive\":" + (i % 3 ? "true" : "false") + ",\"hp\":[" + std::to_string(i % 250) + ",250]}";
  }
  return out + "]}%";
}

const std::string& big_text() {
  static const std::string text = megabyte_of_json();
  return text;
}

const std::string& big_payload() {
  // Compressed once per process; true is the same flag that BM_IdleConnectionHeap passes for
  // ResetPerMessage.
  static const std::string payload = testing::Compressor(true).message(big_text());
  return payload;
}

void BM_ZlibAloneInflates1MB(benchmark::State& state) {
  const std::string& in = big_payload();
  z_stream z{};
  // A negative window size selects raw deflate with a 15-bit window and no zlib header or
  // checksum.
  inflateInit2(&z, -15);
  // 1024 bytes of slack so one inflate call never runs out of output space.
  std::string out(big_text().size() + 1024, '\0');
  // The four-byte empty stored block that permessage-deflate strips from each message; feeding it
  // back flushes the rest of the output.
  static const unsigned char tail[4] = {0, 0, 0xFF, 0xFF};
  for (auto _ : state) {
    // Each pass starts from an empty window, matching a per-message reset.
    inflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    z.next_in = const_cast<Bytef*>(tail);
    z.avail_in = 4;
    inflate(&z, Z_SYNC_FLUSH);
    // Bytes produced equal out.size() minus the space left unused, and must match the original
    // text.
    if (out.size() - z.avail_out != big_text().size()) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  state.SetBytesProcessed(state.iterations() * big_text().size());
}
BENCHMARK(BM_ZlibAloneInflates1MB)->Unit(benchmark::kMicrosecond);

// The whole receive: reads from the stream into the growing buffer, frame parse, inflate,
// the UTF-8 check and the message handed out; the idle trim after it included.
void BM_DriverDelivers1MBCompressed(benchmark::State& state) {
  const std::string frame = testing::server_frame(1, big_payload(), true, true);
  asio::io_context io;
  // Bytes pushed into the script are what the stream returns on its next reads, so every iteration
  // feeds exactly one frame.
  auto [stream, script] = testing::scripted(io);
  WsTransport t(std::move(stream), ws::DeflateMode::ResetPerMessage);
  for (auto _ : state) {
    script->push(frame);
    std::size_t size = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await t.receive();
      if (r && *r) size = (**r)->size();
    }, asio::detached);
    // The previous run() left io stopped; without the reset this run() would return at once.
    io.restart();
    io.run();
    if (size != big_text().size()) state.SkipWithError("wrong size");
  }
  state.SetBytesProcessed(state.iterations() * big_text().size());
}
BENCHMARK(BM_DriverDelivers1MBCompressed)->Unit(benchmark::kMicrosecond);

const std::string kSmall = "%xt%gam%1%0%{\"id\":12345,\"x\":17,\"y\":42,\"name\":\"some player\",\"hp\":[100,250]}%";
constexpr int kBatch = 1000;

// Arg 0: plain frames; 1: compressed with a shared window.
void BM_ParseSmallFrames(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  std::string wire;
  testing::Compressor z(false);
  for (int i = 0; i < kBatch; ++i)
    wire += compressed ? testing::server_frame(1, z.message(kSmall), true, true) : testing::server_frame(1, kSmall);
  for (auto _ : state) {
    // A fresh receiver on every pass: with KeepContext the frames share a window built from the
    // first frame onward, so they only decode in order from a new context.
    ws::Receiver r(ws::Role::Client, compressed ? ws::DeflateMode::KeepContext : ws::DeflateMode::None);
    std::span<char> rest(wire.data(), wire.size());
    for (int i = 0; i < kBatch; ++i) {
      // step() takes one frame from the front of rest and reports how many bytes it used, which
      // advances rest to the next frame.
      auto step = r.step(rest);
      benchmark::DoNotOptimize(step->message);
      rest = rest.subspan(step->used);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ParseSmallFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EncodeSmallFrames(benchmark::State& state) {
  ws::MaskKeys keys;
  std::vector<char> out;
  // Reserved for the whole batch so the appends never reallocate; clear() keeps that capacity.
  out.reserve(kBatch * ws::framed_size(kSmall.size()));
  for (auto _ : state) {
    out.clear();
    // Each frame gets the next mask key, as a client frame needs one.
    for (int i = 0; i < kBatch; ++i) ws::append_frame(out, ws::opcode::kText, kSmall, keys.next());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EncodeSmallFrames)->Unit(benchmark::kMicrosecond);

// Small messages through the driver: one read brings many, each taken without suspending.
void BM_DriverDeliversSmallMessages(benchmark::State& state) {
  std::string wire;
  for (int i = 0; i < kBatch; ++i) wire += testing::server_frame(1, kSmall);
  asio::io_context io;
  auto [stream, script] = testing::scripted(io);
  WsTransport t(std::move(stream), ws::DeflateMode::None);
  for (auto _ : state) {
    script->push(wire);
    int got = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (got < kBatch) {
        auto r = co_await t.receive();
        if (!r || !*r) co_return;
        ++got;
        while (auto more = t.try_receive()) got += more->ok() && **more;
      }
    }, asio::detached);
    io.restart();
    io.run();
    if (got != kBatch) state.SkipWithError("lost messages");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DriverDeliversSmallMessages)->Unit(benchmark::kMicrosecond);

// The first receive takes the welcome; the second finds nothing scripted and suspends, leaving the
// transport idle in a read.
asio::awaitable<void> welcome_then_wait(WsTransport& t) {
  for (int k = 0; k < 2; ++k) {
    auto r = co_await t.receive();
    if (!r) co_return;
  }
}

// Heap held per idle connection: each of 1000 transports has received a compressed welcome
// message and waits in a read. Counts the transport and its stream, not a session around it.
void BM_IdleConnectionHeap(benchmark::State& state) {
  const auto mode = static_cast<ws::DeflateMode>(state.range(0));
  constexpr int kConnections = 1000;
  const std::string welcome = "%xt%welcome%1%0%{\"server\":\"quvo\",\"motd\":\"have fun\",\"players\":1234}%";
  for (auto _ : state) {
    asio::io_context io;
    std::vector<WsTransport> links;
    // Reserved up front so emplace_back never moves a transport that a parked coroutine already
    // holds by reference.
    links.reserve(kConnections);
    malloc_trim(0);
    // uordblks is the heap in use; trimming first keeps freed memory from earlier work out of the
    // baseline.
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kConnections; ++i) {
      auto [stream, script] = testing::scripted(io);
      testing::Compressor z(mode == ws::DeflateMode::ResetPerMessage);
      script->push(testing::server_frame(1, z.message(welcome), true, true));
      links.emplace_back(std::move(stream), mode);
      asio::co_spawn(io, welcome_then_wait(links.back()), asio::detached);
      io.restart();
      // poll() runs only ready handlers, so each new coroutine reaches its second receive and
      // parks without blocking.
      io.poll();
    }
    const auto after = mallinfo2().uordblks;
    state.counters["heap_per_connection"] = static_cast<double>(after - before) / kConnections;
    io.stop();
  }
}
// One iteration suffices, since a single pass already builds all 1000 connections and the counter
// is an average over them.
BENCHMARK(BM_IdleConnectionHeap)
    ->Arg(static_cast<int>(ws::DeflateMode::KeepContext))
    ->Arg(static_cast<int>(ws::DeflateMode::ResetPerMessage))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
