// JSON reading and writing on a ~1 MB game payload: the projected parse that keeps ~1% of it
// against a full parse into Values, plus the full parse's writer counterpart.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace json = quvo::json;

namespace {

// A zone update: a short header and many unit records, each with nested stats, an inventory
// and a description, roughly 1 kB per unit. A script usually wants a handful of fields.
const std::string& payload() {
  static const std::string text = [] {
    std::string s = R"({"seq":42,"zone":{"id":7,"name":"harbour"},"units":[)";
    char unit[512];
    for (int i = 0; i < 1150; ++i) {
      std::snprintf(unit, sizeof unit,
                    R"(%s{"id":%d,"owner":"player%d","pos":{"x":%d,"y":%d,"z":0.5},"hp":%d.25,)"
                    R"("alive":true,"stats":{"str":12,"dex":%d,"int":9,"speed":1.125,)"
                    R"("armor":[3,4,5,6]},"inventory":[)",
                    i ? "," : "", 100000 + i, i % 97, i * 3 % 500, i * 7 % 500, i % 100, i % 20);
      s += unit;
      for (int k = 0; k < 8; ++k) {
        std::snprintf(unit, sizeof unit,
                      R"(%s{"item":"sword_of_the_%d","qty":%d,"durability":0.875,)"
                      R"("tags":["rare","bound"]})",
                      k ? "," : "", k, k + 1);
        s += unit;
      }
      s += R"(],"description":"A unit standing near the harbour, waiting for orders \u00e9\n",)"
           R"("flags":null})";
    }
    s += "]}%";
    return s;
  }();
  return text;
}

void BM_FullParse(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto v = json::parse_prefix(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FullParse)->Unit(benchmark::kMicrosecond);

void BM_ProjectedParse(benchmark::State& state) {
  const std::string& text = payload();
  auto projection = quvo::extract::build_projection({"seq", "units.id"});
  const auto& root = **projection;
  std::size_t kept = json::to_text(*quvo::extract::parse_projected(text, root)).size();
  for (auto _ : state) {
    auto v = quvo::extract::parse_projected(text, root);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["kept_pct"] = 100.0 * static_cast<double>(kept) / static_cast<double>(text.size());
}
BENCHMARK(BM_ProjectedParse)->Unit(benchmark::kMicrosecond);

// A typical short RPC reply: per-call overhead rather than throughput.
void BM_SmallReplyParse(benchmark::State& state) {
  const std::string text =
      R"({"ok":true,"gold":1520,"items":[{"id":3,"n":2},{"id":9,"n":1}],"name":"trader \u00e9"}%)";
  for (auto _ : state) {
    auto v = json::parse_prefix(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SmallReplyParse);

void BM_Write(benchmark::State& state) {
  const json::Value value = *json::parse_prefix(payload());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = json::to_text(value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

}  // namespace
