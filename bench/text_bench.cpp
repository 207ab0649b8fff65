// The UTF-8 validity check at the lengths messages have: simdjson's SIMD validator against the
// byte-exact walk, on ASCII and on mixed text, to place the length from which SIMD pays.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <simdjson.h>

#include "core/text/utf8.hpp"

namespace {

// `n` bytes of valid UTF-8: ASCII only, or about one character in five multi-byte.
std::string text_of(std::size_t n, bool mixed) {
  static const std::string kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s;
  while (s.size() < n) {
    std::string piece = (mixed && rng() % 5 == 0) ? kWide[rng() % 3] : std::string(1, char('a' + rng() % 26));
    if (s.size() + piece.size() > n) piece = "x";
    s += piece;
  }
  return s;
}

void BM_Walk(benchmark::State& state) {
  const std::string s = text_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(quvo::text::scan_utf8(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void BM_Simd(benchmark::State& state) {
  const std::string s = text_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(s.data(), s.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

// What callers pay: the walk below the threshold, SIMD from it on.
void BM_ValidUtf8(benchmark::State& state) {
  const std::string s = text_of(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(quvo::text::valid_utf8(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void Lengths(benchmark::internal::Benchmark* b) {
  for (int mixed : {0, 1})
    for (int n : {8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024, 16384}) b->Args({n, mixed});
  b->ArgNames({"bytes", "mixed"});
}

BENCHMARK(BM_Walk)->Apply(Lengths);
BENCHMARK(BM_Simd)->Apply(Lengths);
BENCHMARK(BM_ValidUtf8)->Apply(Lengths);

}  // namespace
