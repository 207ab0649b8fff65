// The database document: collections, record arrays, the index, and materialization of every
// value type (hostile buffers included) into JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/json/writer.hpp"
#include "core/shm/document.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;
using namespace std::string_literals;
using namespace std::string_view_literals;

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
  EXPECT_TRUE(collection_names(*none)->empty());
  EXPECT_TRUE(collection_names(*empty)->empty());
  EXPECT_EQ(*game_version(*none), "");
}

TEST_F(Document, FindsEveryNameByBytewiseOrder) {
  std::vector<producer::CollectionInput> cs;
  for (const char* n : {"b", "", "ab", "a", "ba", "\xc3\xa9t\xc3\xa9", "B"})
    cs.push_back(producer::collection(n, {json::Value(1)}));
  cs.back().index_field = "id";
  auto snap = load(producer::build_document(1, "2.5.1", std::move(cs)));
  EXPECT_EQ(*collection_names(*snap),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "ba", "\xc3\xa9t\xc3\xa9"}));
  const auto names = *collection_names(*snap);
  for (const auto& n : names) {
    auto c = find_collection(*snap, n);
    ASSERT_TRUE(c.ok()) << n;
    EXPECT_EQ(c->name, n);
  }
  EXPECT_EQ(find_collection(*snap, "abc").error().message(), "collection 'abc' does not exist");
  EXPECT_EQ(find_collection(*snap, "a\0"sv).error().message(), "collection 'a"s + '\0' + "' does not exist");
  EXPECT_EQ(*game_version(*snap), "2.5.1");
  EXPECT_EQ(index_field(*find_collection(*snap, "B")), "id");
  EXPECT_EQ(index_field(*find_collection(*snap, "a")), std::nullopt);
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
    auto a = record_array(*c, name);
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
  const auto& coll = *find_collection(*snap, "c");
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

}  // namespace
}  // namespace quvo::shm
