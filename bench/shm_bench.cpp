// Shared-memory query engine on a building-like table of 1,000,000 records with a dozen
// mixed-type fields: find_by_id latency, selective full scans, and cached snapshot acquisition.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "producer/db_writer.hpp"
#include "core/shm/document.hpp"
#include "core/shm/query.hpp"

namespace {

using namespace quvo;

constexpr int kRecords = 1'000'000;
const char* const kGroups[] = {"Tower", "Castle", "Wall", "Gate", "Farm", "Mine", "Barracks", "Market"};

json::Value building(int i, std::mt19937_64& rng) {
  json::Object cost;
  cost.set("stone", json::Value(static_cast<std::uint64_t>(rng() % 1000)));
  cost.set("wood", json::Value(static_cast<std::uint64_t>(rng() % 1000)));
  json::Object o;
  o.set("id", json::Value(i));
  o.set("name", json::Value(std::string(kGroups[rng() % 8]) + " " + std::to_string(i)));
  o.set("group", json::Value(kGroups[i % 8]));
  o.set("level", json::Value(i % 30 + 1));
  o.set("hp", json::Value(static_cast<double>(rng() % 500000) / 100.0));
  o.set("cost", json::Value(std::move(cost)));
  o.set("tags", json::Value(json::Array{json::Value("defense"), json::Value("military")}));
  o.set("premium", json::Value(i % 17 == 0));
  o.set("owner", i % 5 ? json::Value(nullptr) : json::Value("player" + std::to_string(i % 997)));
  o.set("size", json::Value(static_cast<int>(rng() % 3 + 1)));
  o.set("build_time", json::Value(static_cast<int>(rng() % 86400)));
  o.set("description", json::Value("A level " + std::to_string(i % 30 + 1) + " building"));
  return json::Value(std::move(o));
}

// Built once for every benchmark of the process.
struct Database {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<shm::ShmSnapshot> snapshot;

  Database() {
    std::mt19937_64 rng(42);
    json::Array records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) records.push_back(building(i, rng));
    std::vector<producer::CollectionInput> cs;
    cs.push_back(producer::collection("buildings", records, "id"));
    records.clear();
    bytes = producer::build_document(1, "bench", std::move(cs));
    if (auto fault = shm::verify_document(bytes.data(), bytes.size())) std::abort();
    snapshot = std::make_unique<shm::ShmSnapshot>(shm::Segment::borrow(bytes.data(), bytes.size()), 1);
  }
};

const shm::ShmSnapshot& db() {
  static Database d;
  return *d.snapshot;
}

void BM_FindById(benchmark::State& state) {
  const auto& snap = db();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto r = shm::find_by_id(snap, "buildings", static_cast<std::int64_t>(rng() % kRecords));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindById);

void scan(benchmark::State& state, const char* where, std::optional<std::string> return_field = {}) {
  const auto& snap = db();
  shm::QueryRequest q;
  q.collection = "buildings";
  q.where = *shm::parse_where_clause(where);
  q.return_field = std::move(return_field);
  std::size_t matched = 0;
  for (auto _ : state) {
    auto r = shm::run_query(snap, q);
    if (!r) state.SkipWithError(r.error().message().c_str());
    matched = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches"] = static_cast<double>(matched);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

void BM_ScanEqualityString(benchmark::State& state) { scan(state, R"({"owner":"player42"})"); }
BENCHMARK(BM_ScanEqualityString)->Unit(benchmark::kMillisecond);

void BM_ScanTwoConditions(benchmark::State& state) {
  scan(state, R"({"group":"Tower","level":{"$gte":29}})");
}
BENCHMARK(BM_ScanTwoConditions)->Unit(benchmark::kMillisecond);

void BM_ScanContains(benchmark::State& state) { scan(state, R"({"name":{"$contains":"tower 4242"}})"); }
BENCHMARK(BM_ScanContains)->Unit(benchmark::kMillisecond);

void BM_ScanNoMatchReturnField(benchmark::State& state) {
  scan(state, R"({"build_time":{"$lt":0}})", "id");
}
BENCHMARK(BM_ScanNoMatchReturnField)->Unit(benchmark::kMillisecond);

void BM_AcquireCachedSnapshot(benchmark::State& state) {
  const std::string name = "quvo_bench_" + std::to_string(::getpid());
  std::vector<producer::CollectionInput> cs;
  cs.push_back(producer::collection("c", {json::Value(1)}));
  producer::write_segment(name + "_1", producer::build_document(1, "b", std::move(cs)));
  producer::write_segment(name + "_control", producer::control_block(1));
  shm::ShmReader reader(name);
  for (auto _ : state) {
    auto s = reader.acquire_snapshot();
    benchmark::DoNotOptimize(s);
  }
  producer::remove_segment(name + "_1");
  producer::remove_segment(name + "_control");
}
BENCHMARK(BM_AcquireCachedSnapshot);

}  // namespace
