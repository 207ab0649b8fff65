// The bounds-checked FlexBuffer reader: what the producer's writer makes reads back here and
// with the stock reader, and corrupt or truncated buffers are never read outside their bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/shm/conditions.hpp"
#include "core/shm/materialize.hpp"
#include "core/shm/values.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;
using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(FlexWriter, SharesKeyVectorsAndReadsBackWithTheStockReader) {
  const auto records = testing::parse_records(
      R"([{"id":1,"name":"Keep","hp":1.5,"tags":["a"]},{"id":2,"name":"Wall","hp":-2,"tags":[]},{"x":null}])");
  const auto bytes = producer::FlexWriter::records(records);
  Flex f{bytes};
  auto vec = flex::read_vector(f.view(), f.root());
  ASSERT_TRUE(vec.ok());
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < vec->count; ++i) {
    auto m = flex::read_map(f.view(), *flex::element(f.view(), *vec, i));
    ASSERT_TRUE(m.ok());
    keys.push_back(m->keys_pos);
    EXPECT_EQ(*materialize(f.view(), *flex::element(f.view(), *vec, i)), records[i]);
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);

  auto stock_root = flexbuffers::GetRoot(bytes).AsVector();
  EXPECT_EQ(stock_root.size(), 3u);
  EXPECT_EQ(stock_root[1].AsMap()["name"].AsString().str(), "Wall");
  EXPECT_EQ(stock_root[0].AsMap()["hp"].AsDouble(), 1.5);
  EXPECT_EQ(stock_root[1].AsMap()["hp"].AsInt64(), -2);
}

// ---- corrupt bytes -------------------------------------------------------------------------

// Everything a query can do to one buffer; must stay inside the bytes whatever they hold.
void exercise(const flex::Bytes& b) {
  auto r = flex::root(b);
  if (!r) return;
  (void)materialize(b, *r);
  auto v = flex::read_vector(b, *r);
  if (!v) return;
  static const auto where = *parse_where_clause(
      R"({"id":{"$gte":1},"name":{"$contains":"e"},"tags":{"$in":["a",1]},"hp":{"$ne":[1]}})");
  std::vector<const FieldCondition*> conds;
  for (const auto& c : where.conditions) conds.push_back(&c);
  ConditionMatcher matcher(conds);
  for (std::size_t i = 0; i < v->count && i < 64; ++i) {
    auto e = flex::element(b, *v, i);
    if (!e) continue;
    (void)matcher.holds(b, *e);
    (void)materialize(b, *e);
    std::string text;
    append_text(b, *e, text);
    (void)as_number(b, *e);
    (void)matches(b, *e, json::Value(json::Array{json::Value(1)}));
  }
}

// The same records from the producer's writer (shared key vectors) and the stock builder (a key
// vector per map, key strings shared), whose layouts the matcher recognises differently.
std::vector<std::vector<std::uint8_t>> sample_records() {
  const auto records = testing::parse_records(
      R"([{"id":1,"name":"Keep","hp":1.5,"tags":["a",{"b":[true,null]}]},
          {"id":-70000,"name":"Wall \u00e9","hp":123456789012,"tags":[]},"loose",[1,2],
          {"id":2,"name":"Gate","hp":2.5,"tags":[]}])");
  return {producer::FlexWriter::records(records), producer::StockWriter::records(records)};
}

TEST(CorruptFlexBuffer, EverySingleByteChangeStaysInBounds) {
  for (const auto& good : sample_records()) {
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
      for (std::uint8_t value : {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFF, 0x28, 0x24, 0x90}) {
        // An exact-size heap copy lets sanitizers see any read past the end.
        std::vector<std::uint8_t> bad(good);
        bad[pos] = value;
        auto heap = std::make_unique<std::uint8_t[]>(bad.size());
        std::memcpy(heap.get(), bad.data(), bad.size());
        exercise(flex::Bytes{heap.get(), bad.size()});
      }
    }
  }
}

TEST(CorruptFlexBuffer, EveryTruncationStaysInBounds) {
  for (const auto& good : sample_records()) {
    for (std::size_t len = 0; len <= good.size(); ++len) {
      auto heap = std::make_unique<std::uint8_t[]>(len + 1);
      std::memcpy(heap.get(), good.data(), len);
      exercise(flex::Bytes{heap.get(), len});  // as if the buffer ended early
      // And with the trailer kept but the body cut away in front of it.
      if (len >= 2 && len < good.size()) {
        std::vector<std::uint8_t> tail(good.end() - static_cast<std::ptrdiff_t>(len), good.end());
        exercise(flex::Bytes{tail.data(), tail.size()});
      }
    }
  }
}

TEST(CorruptFlexBuffer, ReadErrorsNameTheFault) {
  // A vector whose size claims more elements than there are bytes.
  Flex f{{0x7F, 1, 4, 2, 40, 1}};
  auto v = flex::read_vector(f.view(), f.root());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(read_error_text(v.error()), "Flexbuffer Read Error: offset or length outside the buffer");
  // A map whose keys width byte is 3.
  Flex m = ours(R"({"a":1})");
  auto map = flex::read_map(m.view(), m.root());
  ASSERT_TRUE(map.ok());
  m.bytes[map->values.pos - 2 * map->values.width] = 3;
  EXPECT_EQ(flex::read_map(m.view(), m.root()).error(), flex::Fault::BadWidth);
}

}  // namespace
}  // namespace quvo::shm
