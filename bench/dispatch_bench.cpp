// Inbound dispatch per message: the common shapes a session meets (an event for a handler
// command, an RPC reply, a message nobody wants, a mirrored XML message), side by side.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/client/dispatch.hpp"
#include "core/client/shared.hpp"

using namespace quvo::client;

namespace {

std::shared_ptr<ClientShared> make_client() {
  ClientSettings s;
  s.ok_error_codes = {0, 453};
  auto c = std::make_shared<ClientShared>(std::move(s), 1 << 20);
  c->handler_commands.replace({"evt"});
  return c;
}

const Text kEvent = make_text(R"(%xt%evt%1%0%{"id":1,"pos":[3,4],"ok":true}%)");

void BM_EventForHandler(benchmark::State& state) {
  auto c = make_client();
  for (auto _ : state) {
    dispatch_inbound(*c, kEvent);
    benchmark::DoNotOptimize(c->event_queue.try_pop());
  }
}
BENCHMARK(BM_EventForHandler);

// The six-field event of the client benchmarks' unit flood: what the reading thread pays per
// event before the loop's thread converts it.
void BM_UnitEventForHandler(benchmark::State& state) {
  auto c = make_client();
  c->handler_commands.replace({"unit"});
  const Text unit = make_text(R"(%xt%unit%1%0%{"id":12345,"owner":"p27","x":415,"y":485,"hp":45,"alive":true}%)");
  for (auto _ : state) {
    dispatch_inbound(*c, unit);
    benchmark::DoNotOptimize(c->event_queue.try_pop());
  }
}
BENCHMARK(BM_UnitEventForHandler);

void BM_RpcReplyToWaiter(benchmark::State& state) {
  auto c = make_client();
  const Text reply = make_text(R"(%xt%getx%1%0%{"id":1,"pos":[3,4],"ok":true}%)");
  for (auto _ : state) {
    c->waiters.try_reserve(100);
    auto rx = c->waiters.register_waiter("getx");
    dispatch_inbound(*c, reply);
    benchmark::DoNotOptimize(rx.try_take());
  }
}
BENCHMARK(BM_RpcReplyToWaiter);

void BM_UnwantedXt(benchmark::State& state) {
  auto c = make_client();
  const Text other = make_text(R"(%xt%other%1%0%{"id":1,"pos":[3,4],"ok":true}%)");
  for (auto _ : state) dispatch_inbound(*c, other);
}
BENCHMARK(BM_UnwantedXt);

void BM_XmlWithRawMirror(benchmark::State& state) {
  auto c = make_client();
  c->raw_enabled.store(true);
  const Text xml = make_text("<msg t='sys'><body action='pubMsg' r='1'><txt>hi</txt></body></msg>");
  for (auto _ : state) {
    dispatch_inbound(*c, xml);
    benchmark::DoNotOptimize(c->raw_queue.try_pop());
  }
}
BENCHMARK(BM_XmlWithRawMirror);

}  // namespace
