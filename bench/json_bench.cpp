// JSON reading and writing on a ~1 MB game payload: the projected parse that keeps ~1% of it
// against a full parse into Values, plus the full parse's writer counterpart.
#include <benchmark/benchmark.h>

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
    for (int i = 0; i < 1150; ++i) {
      if (i) s += ',';
      s += R"({"id":)" + std::to_string(100000 + i) + R"(,"owner":"player)" + std::to_string(i % 97) +
           R"(","pos":{"x":)" + std::to_string(i * 3 % 500) + R"(,"y":)" + std::to_string(i * 7 % 500) +
           R"(,"z":0.5},"hp":)" + std::to_string(i % 100) + R"(.25,"alive":true,"stats":{"str":12,"dex":)" +
           std::to_string(i % 20) + R"(,"int":9,"speed":1.125,"armor":[3,4,5,6]},"inventory":[)";
      for (int k = 0; k < 8; ++k) {
        if (k) s += ',';
        s += R"({"item":"sword_of_the_)" + std::to_string(k) + R"(","qty":)" + std::to_string(k + 1) +
             R"(,"durability":0.875,"tags":["rare","bound"]})";
      }
      s += R"(],"description":"A unit standing near the harbour, waiting for orders \u00e9\n","flags":null})";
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
