// Shared-memory query engine on a building-like table of 1,000,000 records of 13 mixed fields,
// written by the producer's own writer (shared key vectors) and by the stock flexbuffers::Builder
// (a key vector per map): find_by_id latency, scans on one thread and shared with a pool, a
// memchr pass over the same bytes as the ceiling, and cached snapshot acquisition.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/runtime/blocking_pool.hpp"
#include "core/shm/document.hpp"
#include "core/shm/query.hpp"
#include "producer/db_writer.hpp"

namespace {

using namespace quvo;

constexpr int kRecords = 1'000'000;
const char* const kGroups[] = {"Tower", "Castle", "Wall", "Gate", "Farm", "Mine", "Barracks", "Market"};
const char* const kTags[] = {"defense", "economy", "military", "decor", "premium"};

// Ints, floats, strings, a bool, a null-or-float and a short list.
json::Value building(int i, std::mt19937_64& rng) {
  auto uniform = [&](double lo, double hi, double scale) {
    return std::round((lo + (hi - lo) * static_cast<double>(rng() % 1'000'000) / 1e6) * scale) / scale;
  };
  json::Object o;
  o.set("id", json::Value(i));
  o.set("name", json::Value(std::string(kGroups[rng() % 8]) + " " + std::to_string(i)));
  o.set("group", json::Value(kGroups[i % 8]));
  o.set("level", json::Value(i % 30 + 1));
  o.set("hp", json::Value(uniform(100, 5000, 100)));
  o.set("speed", json::Value(uniform(0.5, 12, 1000)));
  o.set("premium", json::Value(i % 17 == 0));
  o.set("bonus", i % 4 ? json::Value(nullptr) : json::Value(uniform(0, 1, 10000)));
  o.set("tags", json::Value(json::Array{json::Value(kTags[rng() % 5]), json::Value(kTags[rng() % 5])}));
  o.set("size", json::Value(static_cast<int>(rng() % 3 + 1)));
  o.set("build_time", json::Value(static_cast<int>(rng() % 86400)));
  o.set("description", json::Value("A level " + std::to_string(i % 30 + 1) + " building"));
  o.set("zone", json::Value("z" + std::to_string(i % 37)));
  return json::Value(std::move(o));
}

// Both documents, built once for every benchmark of the process.
struct Database {
  std::vector<std::uint8_t> bytes[2];
  std::unique_ptr<shm::ShmSnapshot> snapshot[2];

  Database() {
    std::mt19937_64 rng(42);
    json::Array records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) records.push_back(building(i, rng));
    for (int e = 0; e < 2; ++e) {
      std::vector<producer::CollectionInput> cs;
      cs.push_back(producer::collection("buildings", records, "id",
                                        e ? producer::Encoder::Stock : producer::Encoder::SharedKeyVectors));
      bytes[e] = producer::build_document(1, "bench", std::move(cs));
      if (auto fault = shm::verify_document(bytes[e].data(), bytes[e].size())) std::abort();
      snapshot[e] = std::make_unique<shm::ShmSnapshot>(shm::Segment::borrow(bytes[e].data(), bytes[e].size()), 1);
    }
  }
};

// state.range(0): 0 for the producer's own writer, 1 for the stock builder.
const shm::ShmSnapshot& db(const benchmark::State& state) {
  static Database d;
  return *d.snapshot[state.range(0)];
}

void encoders(benchmark::internal::Benchmark* b) { b->ArgName("stock")->Arg(0)->Arg(1); }

shm::RecordArray records_of(const shm::ShmSnapshot& snap) {
  return *shm::record_array(*shm::find_collection(snap, "buildings"), "buildings");
}

void BM_FindById(benchmark::State& state) {
  const auto& snap = db(state);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto r = shm::find_by_id(snap, "buildings", static_cast<std::int64_t>(rng() % kRecords));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindById)->Apply(encoders);

rt::BlockingPool& pool() {
  static rt::BlockingPool p(std::thread::hardware_concurrency(), "quvo-bench");
  return p;
}

// state.range(1): 1 to share the scan with the pool.
void scan(benchmark::State& state, const char* where, std::optional<std::string> return_field = {}) {
  const auto& snap = db(state);
  shm::QueryRequest q;
  q.collection = "buildings";
  q.where = *shm::parse_where_clause(where);
  q.return_field = std::move(return_field);
  std::size_t matched = 0;
  for (auto _ : state) {
    auto r = shm::run_query(snap, q, state.range(1) ? &pool() : nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
    matched = r->size();
    benchmark::DoNotOptimize(r);
  }
  const double bytes = static_cast<double>(records_of(snap).bytes.size);
  state.counters["matches"] = static_cast<double>(matched);
  state.counters["record bytes/s"] = benchmark::Counter(bytes * state.iterations(), benchmark::Counter::kIsRate);
}

void scans(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stock", "pool"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The selective scan the Python comparison times: two fields, 0.1% of the records, whole.
void BM_ScanTwoFieldEquality(benchmark::State& state) { scan(state, R"({"level":5,"zone":"z12"})"); }
BENCHMARK(BM_ScanTwoFieldEquality)->Apply(scans);

void BM_ScanTwoConditions(benchmark::State& state) {
  scan(state, R"({"group":"Tower","level":{"$gte":29}})");
}
BENCHMARK(BM_ScanTwoConditions)->Apply(scans);

void BM_ScanContains(benchmark::State& state) { scan(state, R"({"name":{"$contains":"tower 4242"}})"); }
BENCHMARK(BM_ScanContains)->Apply(scans);

void BM_ScanNoMatchReturnField(benchmark::State& state) {
  scan(state, R"({"build_time":{"$lt":0}})", "id");
}
BENCHMARK(BM_ScanNoMatchReturnField)->Apply(scans);

// The ceiling: memchr over the same record bytes, restarting after each hit (every byte value
// occurs; the rarest of a sample is sought).
void BM_MemchrRecordBytes(benchmark::State& state) {
  const auto array = records_of(db(state));
  const std::uint8_t* data = array.bytes.data;
  const std::size_t n = array.bytes.size;
  std::size_t counts[256] = {};
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 1 << 22); ++i) ++counts[data[i]];
  const int rare = static_cast<int>(std::min_element(counts, counts + 256) - counts);
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const std::uint8_t* p = data; p < data + n; ++p, ++hits) {
      p = static_cast<const std::uint8_t*>(std::memchr(p, rare, static_cast<std::size_t>(data + n - p)));
      if (p == nullptr) break;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["record bytes/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemchrRecordBytes)->Apply(encoders)->Unit(benchmark::kMillisecond);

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
