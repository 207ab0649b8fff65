// The database document and its values: collections, record arrays, the index,
// materialization, the three value views, and corrupt FlexBuffers that must never be read
// outside their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <flatbuffers/flexbuffers.h>

#include "core/json/writer.hpp"
#include "core/shm/conditions.hpp"
#include "core/shm/document.hpp"
#include "core/shm/values.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::Segments;
using testing::parse_json;
using namespace std::string_literals;
using namespace std::string_view_literals;

// A FlexBuffer held by the test with its root.
struct Flex {
  std::vector<std::uint8_t> bytes;
  flex::Bytes view() const { return {bytes.data(), bytes.size()}; }
  flex::Ref root() const {
    auto r = flex::root(view());
    EXPECT_TRUE(r.ok());
    return r ? *r : flex::Ref{};
  }
};

Flex stock(const std::function<void(flexbuffers::Builder&)>& build) {
  flexbuffers::Builder b;
  build(b);
  b.Finish();
  return Flex{b.GetBuffer()};
}

Flex ours(std::string_view json_text) {
  return Flex{producer::FlexWriter::single(parse_json(json_text))};
}

// ---- documents -------------------------------------------------------------------------

class Document : public ::testing::Test {
 protected:
  SnapshotPtr load(const std::vector<std::uint8_t>& doc) {
    segments_.emplace_back(std::make_unique<Segments>());
    auto& s = *segments_.back();
    s.publish(1, doc);
    ShmReader reader(s.name());
    auto snap = reader.acquire_snapshot();
    EXPECT_TRUE(snap.ok()) << (snap ? "" : snap.error().message());
    return snap ? *snap : nullptr;
  }
  std::vector<std::unique_ptr<Segments>> segments_;
};

TEST_F(Document, AbsentAndEmptyCollectionsDiffer) {
  auto none = load(producer::build_document(1, std::nullopt, std::nullopt));
  auto empty = load(producer::build_document(1, std::nullopt, std::vector<producer::CollectionInput>{}));
  EXPECT_EQ(find_collection(*none, "x").error().message(), "database contains no collections");
  EXPECT_EQ(find_collection(*empty, "x").error().message(), "collection 'x' does not exist");
  EXPECT_TRUE(collection_names(*none).empty());
  EXPECT_TRUE(collection_names(*empty).empty());
  EXPECT_EQ(game_version(*none), "");
}

TEST_F(Document, FindsEveryNameByBytewiseOrder) {
  std::vector<producer::CollectionInput> cs;
  for (const char* n : {"b", "", "ab", "a", "ba", "\xc3\xa9t\xc3\xa9", "B"})
    cs.push_back(producer::collection(n, {json::Value(1)}));
  cs.back().index_field = "id";
  auto snap = load(producer::build_document(1, "2.5.1", std::move(cs)));
  EXPECT_EQ(collection_names(*snap),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "ba", "\xc3\xa9t\xc3\xa9"}));
  for (const auto& n : collection_names(*snap)) {
    auto c = find_collection(*snap, n);
    ASSERT_TRUE(c.ok()) << n;
    EXPECT_EQ((*c)->name()->str(), n);
  }
  EXPECT_EQ(find_collection(*snap, "abc").error().message(), "collection 'abc' does not exist");
  EXPECT_EQ(find_collection(*snap, "a\0"sv).error().message(), "collection 'a"s + '\0' + "' does not exist");
  EXPECT_EQ(game_version(*snap), "2.5.1");
  EXPECT_EQ(index_field(**find_collection(*snap, "B")), "id");
  EXPECT_EQ(index_field(**find_collection(*snap, "a")), std::nullopt);
}

TEST_F(Document, RecordArrayFaults) {
  std::vector<producer::CollectionInput> cs;
  cs.push_back({"nodata", std::nullopt, std::nullopt, std::nullopt});
  cs.push_back({"badwidth", std::vector<std::uint8_t>{1, 40, 3}, std::nullopt, std::nullopt});
  cs.push_back({"badtype", std::vector<std::uint8_t>{0, 0xF0, 1}, std::nullopt, std::nullopt});
  cs.push_back({"tiny", std::vector<std::uint8_t>{1}, std::nullopt, std::nullopt});
  cs.push_back({"farsize", std::vector<std::uint8_t>{0xFF, 0, 1, 40, 1}, std::nullopt, std::nullopt});
  cs.push_back({"map", ours(R"({"a":1})").bytes, std::nullopt, std::nullopt});
  const std::int64_t ints[] = {1, 2};
  cs.push_back({"typed", stock([&](auto& b) { b.Vector(ints, 2); }).bytes, std::nullopt, std::nullopt});
  cs.push_back({"good", ours("[1,2,3]").bytes, std::nullopt, std::nullopt});
  auto snap = load(producer::build_document(1, std::nullopt, std::move(cs)));
  auto error = [&](std::string_view name) {
    auto c = find_collection(*snap, name);
    EXPECT_TRUE(c.ok());
    auto a = record_array(**c, name);
    return a ? std::string("ok ") + std::to_string(a->size()) : a.error().message();
  };
  EXPECT_EQ(error("nodata"), "collection 'nodata' has no data");
  EXPECT_EQ(error("badwidth"), "invalid FlexBuffer in collection 'badwidth': Flexbuffer Read Error: invalid byte width");
  EXPECT_EQ(error("badtype"), "invalid FlexBuffer in collection 'badtype': Flexbuffer Read Error: invalid value type");
  EXPECT_EQ(error("tiny"), "invalid FlexBuffer in collection 'tiny': Flexbuffer Read Error: offset or length outside the buffer");
  EXPECT_EQ(error("farsize"), "invalid FlexBuffer in collection 'farsize': Flexbuffer Read Error: offset or length outside the buffer");
  EXPECT_EQ(error("map"), "collection 'map' is not an array");
  EXPECT_EQ(error("typed"), "collection 'typed' is not an array");
  EXPECT_EQ(error("good"), "ok 3");
}

TEST_F(Document, IndexRowsTakeEveryEqualKeyInOrder) {
  producer::CollectionInput c{"c", ours("[]").bytes, "id",
                              std::vector<std::pair<std::int64_t, std::uint32_t>>{
                                  {INT64_MIN, 9}, {-1, 8}, {3, 0}, {5, 7}, {5, 2}, {9, 1}, {INT64_MAX, 6}}};
  auto snap = load(producer::build_document(1, std::nullopt, std::vector{c}));
  const auto& coll = **find_collection(*snap, "c");
  EXPECT_EQ(index_rows(coll, 5), (std::vector<std::uint32_t>{7, 2}));
  EXPECT_EQ(index_rows(coll, 4), std::vector<std::uint32_t>{});
  EXPECT_EQ(index_rows(coll, -1), std::vector<std::uint32_t>{8});
  EXPECT_EQ(index_rows(coll, INT64_MIN), std::vector<std::uint32_t>{9});
  EXPECT_EQ(index_rows(coll, INT64_MAX), std::vector<std::uint32_t>{6});
  EXPECT_EQ(index_rows(coll, 10), std::vector<std::uint32_t>{});
  EXPECT_EQ(first_index_row(coll, 5), 7u);
  EXPECT_EQ(first_index_row(coll, 4), std::nullopt);
  EXPECT_EQ(first_index_row(coll, INT64_MAX), 6u);
}

// ---- materialization --------------------------------------------------------------------

struct MaterializeCase {
  const char* label;
  std::function<Flex()> make;
  std::string expected;  // JSON text, or "!" followed by the error's beginning
};

class Materialize : public ::testing::TestWithParam<MaterializeCase> {};

TEST_P(Materialize, ConvertsEveryType) {
  const Flex f = GetParam().make();
  auto v = materialize(f.view(), f.root());
  const std::string& expected = GetParam().expected;
  if (expected[0] == '!') {
    ASSERT_FALSE(v.ok()) << json::to_text(*v);
    EXPECT_EQ(v.error().message().substr(0, expected.size() - 1), expected.substr(1)) << v.error().message();
  } else {
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(json::to_text(*v), expected);
  }
}

// Hand-made buffers: a root of `type` with its one value byte at width 1.
Flex narrow(std::uint8_t type_code, std::uint8_t value) {
  return Flex{{value, static_cast<std::uint8_t>(type_code << 2), 1}};
}

INSTANTIATE_TEST_SUITE_P(
    Types, Materialize,
    ::testing::Values(
        MaterializeCase{"Null", [] { return stock([](auto& b) { b.Null(); }); }, "null"},
        MaterializeCase{"Bool", [] { return stock([](auto& b) { b.Bool(true); }); }, "true"},
        MaterializeCase{"Int", [] { return stock([](auto& b) { b.Int(-300000); }); }, "-300000"},
        MaterializeCase{"IntNonNegative", [] { return stock([](auto& b) { b.Int(5); }); }, "5"},
        MaterializeCase{"UintMax", [] { return stock([](auto& b) { b.UInt(UINT64_MAX); }); }, "18446744073709551615"},
        MaterializeCase{"IndirectInt", [] { return stock([](auto& b) { b.IndirectInt(-7); }); }, "-7"},
        MaterializeCase{"IndirectUint", [] { return stock([](auto& b) { b.IndirectUInt(70000); }); }, "70000"},
        MaterializeCase{"Float32", [] { return stock([](auto& b) { b.Float(2.5f); }); }, "2.5"},
        MaterializeCase{"Double", [] { return stock([](auto& b) { b.Double(0.1); }); }, "0.1"},
        MaterializeCase{"IndirectDouble", [] { return stock([](auto& b) { b.IndirectDouble(-0.1); }); }, "-0.1"},
        MaterializeCase{"IndirectFloat", [] { return stock([](auto& b) { b.IndirectFloat(-1.5f); }); }, "-1.5"},
        MaterializeCase{"NaN", [] { return stock([](auto& b) { b.Double(std::nan("")); }); }, "null"},
        MaterializeCase{"Infinity", [] { return stock([](auto& b) { b.Float(-INFINITY); }); }, "null"},
        MaterializeCase{"String", [] { return stock([](auto& b) { b.String("h\xc3\xa9\"llo"); }); }, "\"h\xc3\xa9\\\"llo\""},
        MaterializeCase{"Key", [] { return stock([](auto& b) { b.Key("k"); }); }, "\"k\""},
        MaterializeCase{"Map", [] { return stock([](auto& b) { b.Map([&] { b.Int("b", 1); b.String("a", "x"); }); }); },
                        R"({"a":"x","b":1})"},
        MaterializeCase{"Nested", [] { return ours(R"([{"a":[1,{"b":null}]},[],{}])"); }, R"([{"a":[1,{"b":null}]},[],{}])"},
        MaterializeCase{"TypedVector", [] { const std::int64_t v[] = {1, -2, 3}; return stock([&](auto& b) { b.Vector(v, 3); }); }, "[1,-2,3]"},
        MaterializeCase{"FixedVector", [] { const double v[] = {1.5, 2.0}; return stock([&](auto& b) { b.FixedTypedVector(v, 2); }); }, "[1.5,2.0]"},
        MaterializeCase{"BoolVector", [] { const bool v[] = {true, false}; return stock([&](auto& b) { b.Vector(v, 2); }); }, "[true,false]"},
        MaterializeCase{"KeyVector", [] { return stock([](auto& b) { b.TypedVector([&] { b.Key("x"); b.Key("y"); }); }); }, R"(["x","y"])"},
        MaterializeCase{"Blob", [] { return stock([](auto& b) { b.Blob("ab", 2); }); }, "!cannot convert to JSON: blob"},
        MaterializeCase{"BlobInside", [] { return stock([](auto& b) { b.Map([&] { b.Blob("x", "ab", 2); }); }); }, "!cannot convert to JSON: blob"},
        MaterializeCase{"Float8Bit", [] { return narrow(3, 0); }, "!cannot convert to JSON: float of 8 bits"},
        MaterializeCase{"BadUtf8", [] { return stock([](auto& b) { b.String("\xff"); }); }, "!cannot convert to JSON: string is not valid UTF-8"},
        // A vector holding itself: without a bound this recursion never ends.
        MaterializeCase{"SelfCycle", [] { return Flex{{1, 0, 40, 2, 40, 1}}; }, "!cannot convert to JSON: "},
        // A vector holding itself twice: exponential without a work budget.
        MaterializeCase{"DoubleCycle", [] { return Flex{{2, 0, 1, 40, 40, 4, 40, 1}}; }, "!cannot convert to JSON: "},
        MaterializeCase{"StringPastEnd", [] { return Flex{{9, 'a', 0, 2, 20, 1}}; }, "!Flexbuffer Read Error: offset or length outside the buffer"},
        MaterializeCase{"KeyUnterminated", [] { return Flex{{'a', 'b', 2, 16, 1}}; }, "!Flexbuffer Read Error: key is not terminated"}),
    [](const auto& info) { return info.param.label; });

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

// ---- value views --------------------------------------------------------------------------

struct ViewCase {
  const char* label;
  std::function<Flex()> make;
  std::string operand;  // JSON text for matches
  bool equal;
  std::optional<double> number;
  std::string text;
};

class ValueViews : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ValueViews, AgreeWithTheirRules) {
  const auto& c = GetParam();
  const Flex f = c.make();
  EXPECT_EQ(matches(f.view(), f.root(), parse_json(c.operand)), c.equal) << c.operand;
  const auto n = as_number(f.view(), f.root());
  if (c.number && std::isnan(*c.number))
    EXPECT_TRUE(n && std::isnan(*n));
  else
    EXPECT_EQ(n, c.number);
  std::string text;
  append_text(f.view(), f.root(), text);
  EXPECT_EQ(text, c.text);
}

auto Int(std::int64_t v) { return [v] { return stock([v](auto& b) { b.Int(v); }); }; }
auto Uint(std::uint64_t v) { return [v] { return stock([v](auto& b) { b.UInt(v); }); }; }
auto Dbl(double v) { return [v] { return stock([v](auto& b) { b.Double(v); }); }; }
auto Str(std::string v) { return [v] { return stock([v](auto& b) { b.String(v); }); }; }
auto Bool(bool v) { return [v] { return stock([v](auto& b) { b.Bool(v); }); }; }
auto Json(std::string v) { return [v] { return ours(v); }; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueViews,
    ::testing::Values(
        ViewCase{"FiveInt", Int(5), "5", true, 5.0, "5"},
        ViewCase{"FiveUint", Uint(5), "5", true, 5.0, "5"},
        ViewCase{"FiveFloat", Dbl(5.0), "5", true, 5.0, "5.0"},
        ViewCase{"FiveString", Str("5"), "5", false, 5.0, "5"},
        ViewCase{"TrueIsNotOne", Bool(true), "1", false, 1.0, "true"},
        ViewCase{"TrueIsTrue", Bool(true), "true", true, 1.0, "true"},
        ViewCase{"FalseNotNull", Bool(false), "null", false, 0.0, "false"},
        ViewCase{"NegativeInt", Int(-3), "-3", true, -3.0, "-3"},
        ViewCase{"IntAgainstHugeUint", Int(-1), "18446744073709551615", false, -1.0, "-1"},
        ViewCase{"IntAgainstFloat", Int(5), "5.5", false, 5.0, "5"},
        ViewCase{"IntExactBeyondDouble", Int(9007199254740993), "9007199254740992", false, 9007199254740992.0, "9007199254740993"},
        ViewCase{"UintExactBeyondDouble", Uint(18446744073709551615ull), "18446744073709551614", false, 18446744073709551616.0, "18446744073709551615"},
        ViewCase{"UintAgainstNegative", Uint(1), "-1", false, 1.0, "1"},
        ViewCase{"FloatText", Dbl(2.0), "2.0", true, 2.0, "2.0"},
        ViewCase{"FloatNaN", Dbl(std::nan("")), "null", false, std::nan(""), ""},
        ViewCase{"Null", Json("null"), "null", true, std::nullopt, "null"},
        ViewCase{"StringTrimmed", Str(" 42 "), "\" 42 \"", true, 42.0, " 42 "},
        ViewCase{"StringUnicodeSpace", Str("\xe2\x80\x83" "1e3\t"), "1000", false, 1000.0, "\xe2\x80\x83" "1e3\t"},
        ViewCase{"StringInner", Str("4 2"), "42", false, std::nullopt, "4 2"},
        ViewCase{"StringInf", Str("-Infinity"), "\"-Infinity\"", true, -INFINITY, "-Infinity"},
        ViewCase{"KeyIsNotString", [] { return stock([](auto& b) { b.Key("abc"); }); }, "\"abc\"", false, std::nullopt, "\"abc\""},
        ViewCase{"MapText", Json(R"({"b":1,"a":"\u00e9\n"})"), R"({"a":"\u00e9\n","b":1})", true, std::nullopt, "{\"a\":\"\xc3\xa9\\n\",\"b\":1}"},
        ViewCase{"ArrayEqual", Json("[1,2.5,\"x\"]"), "[1,2.5,\"x\"]", true, std::nullopt, "[1,2.5,\"x\"]"},
        ViewCase{"ArrayFloatVsInt", Json("[1]"), "[1.0]", false, std::nullopt, "[1]"},
        ViewCase{"ArrayNotObject", Json("[]"), "{}", false, std::nullopt, "[]"},
        ViewCase{"BlobNeverEqual", [] { return stock([](auto& b) { b.Blob("ab", 2); }); }, "[]", false, std::nullopt, ""}),
    [](const auto& info) { return info.param.label; });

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

std::vector<std::uint8_t> sample_records() {
  return producer::FlexWriter::records(testing::parse_records(
      R"([{"id":1,"name":"Keep","hp":1.5,"tags":["a",{"b":[true,null]}]},
          {"id":-70000,"name":"Wall \u00e9","hp":123456789012,"tags":[]},"loose",[1,2]])"));
}

TEST(CorruptFlexBuffer, EverySingleByteChangeStaysInBounds) {
  const auto good = sample_records();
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

TEST(CorruptFlexBuffer, EveryTruncationStaysInBounds) {
  const auto good = sample_records();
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
