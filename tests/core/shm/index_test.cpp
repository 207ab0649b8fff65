// The index view: every entry of a key in order, and the aimed search against a plain lower
// bound over keys of every spread.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "core/shm/document.hpp"
#include "core/shm/index.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;

// Suite alias over the DocumentLoader fixture, so these tests can call load() under the suite name
// Index.
class Index : public DocumentLoader {};

// index_rows returns every row whose key is equal, in index-entry order rather than row order. Key
// 5 has the entries (5,7) then (5,2), so the result is {7,2}.
TEST_F(Index, RowsTakeEveryEqualKeyInOrder) {
  // The record array is empty, so rows such as 9 match no record; these calls read only the index
  // entries. The entries are sorted by key and reach both int64 extremes.
  producer::CollectionInput c{"c", ours("[]").bytes, "id",
                              std::vector<std::pair<std::int64_t, std::uint32_t>>{
                                  {INT64_MIN, 9}, {-1, 8}, {3, 0}, {5, 7}, {5, 2}, {9, 1}, {INT64_MAX, 6}}};
  auto snap = load(producer::build_document(1, std::nullopt, std::vector{c}));
  const Collection coll = *find_collection(*snap, "c");  // a copy: the Result is a temporary
  EXPECT_EQ(index_rows(coll, 5), (std::vector<std::uint32_t>{7, 2}));
  // A key between two entries (4) or past the last one (10) gives an empty vector, not an error.
  EXPECT_EQ(index_rows(coll, 4), std::vector<std::uint32_t>{});
  EXPECT_EQ(index_rows(coll, -1), std::vector<std::uint32_t>{8});
  // The first and last possible keys are found like any other key.
  EXPECT_EQ(index_rows(coll, INT64_MIN), std::vector<std::uint32_t>{9});
  EXPECT_EQ(index_rows(coll, INT64_MAX), std::vector<std::uint32_t>{6});
  EXPECT_EQ(index_rows(coll, 10), std::vector<std::uint32_t>{});
  // first_index_row gives the first of the equal entries (7 for key 5), or nullopt when there is
  // none.
  EXPECT_EQ(first_index_row(coll, 5), 7u);
  EXPECT_EQ(first_index_row(coll, 4), std::nullopt);
  EXPECT_EQ(first_index_row(coll, INT64_MAX), 6u);
}

// The index search aims its probes where evenly spread keys would sit; whatever the spread, it
// finds what a plain lower bound finds.
TEST_F(Index, SearchFindsTheFirstEqualKeyWhateverTheSpread) {
  // A fixed seed makes the random spread and the random probes the same on every run. The "random"
  // lambda captures rng by reference, so keys and probes draw from one stream.
  std::mt19937_64 rng(3);
  // Each spread maps an entry's position to its key. "dense" is 0..9999. "runs" repeats each key
  // seven times in steps of 3. "squares" grows quadratically. "extremes" puts five keys just above
  // INT64_MIN and the last nine (positions 9991-9999) at INT64_MAX. "random" shifts a random value
  // right by 0 to 59 bits, so magnitudes vary widely.
  const std::vector<std::pair<const char*, std::function<std::int64_t(std::size_t)>>> spreads = {
      {"dense", [](std::size_t i) { return static_cast<std::int64_t>(i); }},
      {"runs", [](std::size_t i) { return static_cast<std::int64_t>(i / 7) * 3; }},
      {"squares", [](std::size_t i) { return static_cast<std::int64_t>(i * i); }},
      {"extremes", [](std::size_t i) { return i < 5 ? INT64_MIN + static_cast<std::int64_t>(i) : i > 9990 ? INT64_MAX : static_cast<std::int64_t>(i); }},
      {"random", [&](std::size_t) { return static_cast<std::int64_t>(rng()) >> (rng() % 60); }},
  };
  for (const auto& [label, key_of] : spreads) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries;
    for (std::size_t i = 0; i < 10'000; ++i) entries.emplace_back(key_of(i), static_cast<std::uint32_t>(i));
    // stable_sort keeps equal keys in ascending row order, so the expected rows for one key appear
    // in generation order, and index_rows must return them the same way.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    producer::CollectionInput c{"c", ours("[]").bytes, "id", entries};
    auto snap = load(producer::build_document(1, std::nullopt, std::vector{c}));
    const Collection coll = *find_collection(*snap, "c");  // a copy: the Result is a temporary
    // The fixed probes cover both extremes and the values around zero. The loop then adds 300 each
    // of present keys, keys one past a present key, and arbitrary 64-bit values.
    std::vector<std::int64_t> probes{INT64_MIN, INT64_MAX, 0, -1, 1};
    for (int i = 0; i < 300; ++i) {
      probes.push_back(entries[rng() % entries.size()].first);
      probes.push_back(entries[rng() % entries.size()].first + 1);
      probes.push_back(static_cast<std::int64_t>(rng()));
    }
    for (std::int64_t key : probes) {
      // Reference answer: lower_bound finds the first entry not below the key, and the loop
      // collects the run of equal keys that follows it.
      auto at = std::lower_bound(entries.begin(), entries.end(), key, [](const auto& e, std::int64_t k) { return e.first < k; });
      std::vector<std::uint32_t> expected;
      for (auto it = at; it != entries.end() && it->first == key; ++it) expected.push_back(it->second);
      // ASSERT stops at the first mismatch; the label and key in the message identify the failing
      // spread and probe.
      ASSERT_EQ(index_rows(coll, key), expected) << label << " " << key;
      ASSERT_EQ(first_index_row(coll, key), expected.empty() ? std::nullopt : std::optional(expected[0])) << label;
    }
  }
}

}  // namespace
}  // namespace quvo::shm
