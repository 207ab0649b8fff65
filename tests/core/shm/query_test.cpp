// Query execution over one real published database: the conditions by the records they
// select, index use, scan, offset, limit, select, return_field, find_by_id and every error.
#include <gtest/gtest.h>

#include <flatbuffers/flexbuffers.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>

#include "core/json/writer.hpp"
#include "core/shm/query.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using testing::parse_json;
using testing::parse_records;

// Five records with mixed types that the condition cases depend on. hp is the text "11" in one
// record and a number in another; Wall's level is the text "7"; Wall and Gate share id 7; Wall has
// a key containing a dot; names include Σ and É.
constexpr const char* kBuildings = R"([
  {"id":1,"name":"Tower","group":"Tower","level":5,"hp":"11","tags":["a","b"],"owner":null},
  {"id":2,"name":"Keep \u03a3","group":"Castle","level":10,"hp":9.5,"flag":true},
  {"id":7,"name":"Wall","group":"Tower","level":"7","dotted.key":1},
  {"id":7,"name":"Gate","group":"Tower","level":3},
  {"id":4,"name":"\u00c9COLE","group":"School","level":2}
])";

// The first record's "data" is a blob, which has no JSON form; the second holds a plain string.
// This shows where materialisation errors surface and where they are avoided.
std::vector<std::uint8_t> blob_records() {
  flexbuffers::Builder b;
  b.Vector([&] {
    b.Map([&] { b.Int("id", 1); b.Blob("data", "ab", 2); });
    b.Map([&] { b.Int("id", 2); b.String("data", "ok"); });
  });
  // Finish must run before GetBuffer, which returns the finished bytes.
  b.Finish();
  return b.GetBuffer();
}

using Index = std::vector<std::pair<std::int64_t, std::uint32_t>>;

// Builds the one document that the Query, Conditions and Execution suites share: seven collections
// and game_version "1.2.3".
std::vector<std::uint8_t> database() {
  std::vector<producer::CollectionInput> cs;
  // The index disagrees with one record on purpose (key 7 also names row 0): an index match
  // is trusted without re-reading the field.
  cs.push_back({"buildings", producer::FlexWriter::records(parse_records(kBuildings)), "id",
                Index{{1, 0}, {2, 1}, {4, 4}, {7, 3}, {7, 0}}});
  // The same records as the stock builder writes them: a key vector per map.
  cs.push_back({"stock_buildings", producer::StockWriter::records(parse_records(kBuildings)), "id",
                Index{{1, 0}, {2, 1}, {4, 4}, {7, 3}, {7, 0}}});
  // producer::collection gives no index; "plain" holds non-map records (a number, a string, null
  // and an array).
  cs.push_back(producer::collection("plain", parse_records(R"([1,"x",null,[1]])")));
  // Records with an id but no index entries, so find_by_id reports that the collection has no
  // index.
  cs.push_back(producer::collection("noindex", parse_records(R"([{"id":1}])")));
  // The only index entry points at row 99 of a one-record array, which is reached only when a
  // query goes through the index.
  cs.push_back({"broken", producer::FlexWriter::records(parse_records(R"([{"id":5}])")), "id",
                Index{{5, 99}}});
  // With these entries an indexed lookup of id 2 reaches the second record without materialising
  // the blob in the first.
  cs.push_back({"blobby", blob_records(), "id", Index{{1, 0}, {2, 1}}});
  // Index entries but no index_field: where clauses on id do not use the index, while find_by_id
  // still reads the entries.
  cs.push_back({"unindexed_field", producer::FlexWriter::records(parse_records(R"([{"id":3}])")),
                std::nullopt, Index{{3, 0}}});
  return producer::build_document(1, "1.2.3", std::move(cs));
}

// Publishes database() once per suite and keeps the segments, a reader and one snapshot alive for
// every test in it. The derived Conditions and Execution suites each run this setup again for
// themselves.
class Query : public ::testing::Test {
 protected:
  // Order matters: the data must be published before the reader opens the segments by name, and
  // the snapshot comes from that reader.
  static void SetUpTestSuite() {
    segments_ = new testing::Segments();
    segments_->publish(1, database());
    reader_ = new ShmReader(segments_->name());
    auto snap = reader_->acquire_snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    snapshot_ = new SnapshotPtr(*snap);
  }
  // Releases in the reverse order of creation: the snapshot, then the reader, then the segments it
  // reads.
  static void TearDownTestSuite() {
    delete snapshot_;
    delete reader_;
    delete segments_;
  }

  // Valid only between SetUpTestSuite and TearDownTestSuite.
  static const ShmSnapshot& snap() { return **snapshot_; }

  // The results as JSON text, or the error text.
  static std::string run(QueryRequest q) {
    auto r = run_query(snap(), q);
    if (!r) return r.error().message();
    return json::to_text(json::Value(json::Array(std::move(*r))));
  }

  // A where text that fails to parse is recorded as a test failure, but the request is still
  // returned with its default where.
  static QueryRequest request(std::string collection, std::string_view where) {
    QueryRequest q;
    q.collection = std::move(collection);
    auto w = parse_where_clause(where);
    EXPECT_TRUE(w.ok()) << where;
    if (w) q.where = std::move(*w);
    return q;
  }

  static testing::Segments* segments_;
  static ShmReader* reader_;
  static SnapshotPtr* snapshot_;
};

testing::Segments* Query::segments_ = nullptr;
ShmReader* Query::reader_ = nullptr;
SnapshotPtr* Query::snapshot_ = nullptr;

// ---- conditions, by the names of the buildings they select ------------------------------------

struct ConditionCase {
  const char* label;
  const char* where;
  // Normalised through parse_json and to_text before comparing, so spacing in the table does not
  // matter.
  const char* names;  // JSON array of the matching names, in result order
};

// Combines the shared fixture with a parameter, so every case reuses the one published database.
class Conditions : public Query, public ::testing::WithParamInterface<ConditionCase> {};

// Each case runs against both writers' layouts and must select the same names in the same order.
// return_field "name" reduces each match to its name.
TEST_P(Conditions, SelectTheRightRecords) {
  for (const char* collection : {"buildings", "stock_buildings"}) {
    auto q = request(collection, GetParam().where);
    q.return_field = "name";
    EXPECT_EQ(run(q), json::to_text(parse_json(GetParam().names))) << collection << " " << GetParam().where;
  }
}

// A bare value means equality, and equality never turns text into a number. An empty operator
// object matches every record, while an unknown operator makes the field match nothing. $ne also
// matches records that lack the field. Range operators convert numeric text and true on either
// side, but not padded text, null or NaN. $contains, $startswith and $endswith compare text
// without case, including the JSON text of numbers and arrays. A dot is part of a key. An integer
// or integer-text equality on id goes through the index and trusts it, returning row 0 (Tower) for
// key 7; a float or extra operator scans instead.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(
        ConditionCase{"Empty", "  {}  ", R"(["Tower","Keep Σ","Wall","Gate","ÉCOLE"])"},
        ConditionCase{"Bare", R"({"group":"Tower"})", R"(["Tower","Wall","Gate"])"},
        ConditionCase{"EqOperator", R"({"group":{"$eq":"Tower"}})", R"(["Tower","Wall","Gate"])"},
        ConditionCase{"EmptyOperatorsMatchMapsWithout", R"({"missing":{}})", R"(["Tower","Keep Σ","Wall","Gate","ÉCOLE"])"},
        ConditionCase{"UnknownOperatorSpoils", R"({"group":{"$eq":"Tower","$foo":1}})", "[]"},
        ConditionCase{"ExplicitNull", R"({"owner":null})", R"(["Tower"])"},
        ConditionCase{"NeMatchesMissing", R"({"owner":{"$ne":null}})", R"(["Keep Σ","Wall","Gate","ÉCOLE"])"},
        ConditionCase{"NeTrue", R"({"flag":{"$ne":true}})", R"(["Tower","Wall","Gate","ÉCOLE"])"},
        ConditionCase{"EqMissing", R"({"flag":false})", "[]"},
        ConditionCase{"InEmpty", R"({"level":{"$in":[]}})", "[]"},
        ConditionCase{"InNotArray", R"({"level":{"$in":5}})", "[]"},
        ConditionCase{"InThroughText", R"({"level":{"$in":["5",7]}})", R"(["Tower","Wall"])"},
        ConditionCase{"InFloatEqualsInt", R"({"level":{"$in":[10.0]}})", R"(["Keep Σ"])"},
        ConditionCase{"GtNumericString", R"({"level":{"$gt":"4"}})", R"(["Tower","Keep Σ","Wall"])"},
        ConditionCase{"GtSpacedStringInvalid", R"({"level":{"$gt":" 4"}})", "[]"},
        ConditionCase{"GtStoredString", R"({"hp":{"$gt":10}})", R"(["Tower"])"},
        ConditionCase{"GtNull", R"({"hp":{"$gt":null}})", "[]"},
        ConditionCase{"GtNaN", R"({"level":{"$gt":"NaN"}})", "[]"},
        ConditionCase{"Range", R"({"level":{"$gte":true,"$lt":3}})", R"(["ÉCOLE"])"},
        ConditionCase{"Lte", R"({"level":{"$lte":3}})", R"(["Gate","ÉCOLE"])"},
        ConditionCase{"ContainsAnyCase", R"({"name":{"$contains":"EEP"}})", R"(["Keep Σ"])"},
        ConditionCase{"ContainsUnicode", R"({"name":{"$contains":"école"}})", R"(["ÉCOLE"])"},
        ConditionCase{"StartsWithEmpty", R"({"name":{"$startswith":""}})", R"(["Tower","Keep Σ","Wall","Gate","ÉCOLE"])"},
        ConditionCase{"StartsWithEmptyNeedsField", R"({"flag":{"$startswith":""}})", R"(["Keep Σ"])"},
        ConditionCase{"EndsWithSigma", R"({"name":{"$endswith":"Σ"}})", R"(["Keep Σ"])"},
        ConditionCase{"EndsWithFinalSigma", R"({"name":{"$endswith":"ς"}})", "[]"},
        ConditionCase{"ContainsOnNumber", R"({"level":{"$contains":1}})", R"(["Keep Σ"])"},
        ConditionCase{"ContainsOnArrayText", R"({"tags":{"$contains":"\"A\""}})", R"(["Tower"])"},
        ConditionCase{"ArrayEquality", R"({"tags":["a","b"]})", R"(["Tower"])"},
        ConditionCase{"ObjectNeedsEq", R"({"tags":{"$eq":["a","b"]}})", R"(["Tower"])"},
        ConditionCase{"NoTextToNumber", R"({"level":7})", "[]"},
        ConditionCase{"StringSeven", R"({"level":"7"})", R"(["Wall"])"},
        ConditionCase{"DotIsPartOfKey", R"({"dotted.key":1})", R"(["Wall"])"},
        ConditionCase{"TwoFields", R"({"group":"Tower","level":{"$lt":6}})", R"(["Tower","Gate"])"},
        // The index field, used through the index: rows of key 7 in index order.
        ConditionCase{"IndexInt", R"({"id":7})", R"(["Gate","Tower"])"},
        ConditionCase{"IndexString", R"({"id":"7"})", R"(["Gate","Tower"])"},
        ConditionCase{"IndexSpacedSigned", R"({"id":" +7 "})", R"(["Gate","Tower"])"},
        ConditionCase{"IndexEqOnly", R"({"id":{"$eq":7}})", R"(["Gate","Tower"])"},
        ConditionCase{"IndexPlusFilter", R"({"id":7,"level":3})", R"(["Gate"])"},
        ConditionCase{"IndexNoEntry", R"({"id":3})", "[]"},
        // ... and not: these compare the field record by record.
        ConditionCase{"ScanFloat", R"({"id":7.0})", R"(["Wall","Gate"])"},
        ConditionCase{"ScanTwoOperators", R"({"id":{"$eq":7,"$ne":8}})", R"(["Wall","Gate"])"},
        ConditionCase{"ScanBeyondInt64", R"({"id":9223372036854775808})", "[]"},
        ConditionCase{"ScanRange", R"({"id":{"$gt":1,"$lt":7}})", R"(["Keep Σ","ÉCOLE"])"}),
    [](const auto& info) { return info.param.label; });

// ---- execution -----------------------------------------------------------------------------

struct ExecCase {
  // Becomes the test name.
  const char* label;
  const char* collection;
  const char* where;
  // An empty optional means no limit.
  std::optional<std::uint64_t> limit;
  std::uint64_t offset;
  // An empty optional keeps whole records; an empty list keeps none of their fields.
  std::optional<std::vector<std::string>> select;
  std::optional<std::string> return_field;
  const char* expected;  // JSON text of the result list, or the error text
};

// Combines the shared fixture with a parameter, so every case reuses the one published database.
class Execution : public Query, public ::testing::WithParamInterface<ExecCase> {};

// Copies the case onto a request. Expected text starting with '[' goes through parse_json and
// to_text so that its formatting matches run(); any other text is an error message compared as it
// stands.
TEST_P(Execution, ShapesAndErrs) {
  const auto& c = GetParam();
  auto q = request(c.collection, c.where);
  q.limit = c.limit;
  q.offset = c.offset;
  q.select = c.select;
  q.return_field = c.return_field;
  const std::string expected = c.expected[0] == '[' ? json::to_text(parse_json(c.expected)) : c.expected;
  EXPECT_EQ(run(q), expected);
}

using Names = std::vector<std::string>;
// Used as the limit, it leaves QueryRequest::limit unset, so the results are not cut short.
constexpr auto kAll = std::nullopt;

// A limit of 0 returns [] without even looking up the collection. Records lacking the return field
// are left out. select omits absent fields and lists a repeated name once, and return_field
// overrides select. Non-map records pass whole but never match a condition and are dropped by
// select or return_field. A blob fails a query even in a record that the offset drops. An index
// row outside the array is an error, but a float condition scans and ignores the index.
INSTANTIATE_TEST_SUITE_P(
    Table, Execution,
    ::testing::Values(
        ExecCase{"Documented", "buildings", R"({"group":"Tower"})", 100, 0, {}, {},
                 R"([{"id":1,"name":"Tower","group":"Tower","level":5,"hp":"11","tags":["a","b"],"owner":null},
                     {"id":7,"name":"Wall","group":"Tower","level":"7","dotted.key":1},
                     {"id":7,"name":"Gate","group":"Tower","level":3}])"},
        ExecCase{"LimitZeroSkipsLookup", "nope", "{}", 0, 0, {}, {}, "[]"},
        ExecCase{"Limit", "buildings", "{}", 2, 0, {}, "name", R"(["Tower","Keep Σ"])"},
        ExecCase{"OffsetLimit", "buildings", "{}", 1, 2, {}, "name", R"(["Wall"])"},
        ExecCase{"OffsetBeyond", "buildings", "{}", kAll, 10, {}, "name", "[]"},
        ExecCase{"ReturnFieldSkipsWithoutUsingOffset", "buildings", "{}", kAll, 1, {}, "hp", "[9.5]"},
        ExecCase{"Select", "buildings", R"({"group":"Tower"})", kAll, 0, Names{"name", "hp"}, {},
                 R"([{"hp":"11","name":"Tower"},{"name":"Wall"},{"name":"Gate"}])"},
        ExecCase{"SelectDuplicateAndEmpty", "buildings", R"({"id":2})", kAll, 0, Names{"level", "level"}, {},
                 R"([{"level":10}])"},
        ExecCase{"SelectNothing", "buildings", R"({"id":2})", kAll, 0, Names{}, {}, "[{}]"},
        ExecCase{"ReturnFieldBeatsSelect", "buildings", R"({"id":2})", kAll, 0, Names{"name"}, "level", "[10]"},
        ExecCase{"NonMapsWhole", "plain", "{}", kAll, 0, {}, {}, R"([1,"x",null,[1]])"},
        ExecCase{"NonMapsCondition", "plain", R"({"a":{"$ne":1}})", kAll, 0, {}, {}, "[]"},
        ExecCase{"NonMapsSelect", "plain", "{}", kAll, 0, Names{"a"}, {}, "[]"},
        ExecCase{"NonMapsReturnField", "plain", "{}", kAll, 0, {}, "a", "[]"},
        ExecCase{"NoCollection", "nope", "{}", kAll, 0, {}, {}, "collection 'nope' does not exist"},
        ExecCase{"WholeRecordBlob", "blobby", "{}", kAll, 0, {}, {},
                 "failed to materialize result: cannot convert to JSON: blobs have no JSON form"},
        ExecCase{"DroppedByOffsetStillMaterialized", "blobby", "{}", kAll, 1, {}, {},
                 "failed to materialize result: cannot convert to JSON: blobs have no JSON form"},
        ExecCase{"SelectBlob", "blobby", "{}", kAll, 0, Names{"data"}, {},
                 "failed to read field 'data': cannot convert to JSON: blobs have no JSON form"},
        ExecCase{"ReturnFieldAfterIndex", "blobby", R"({"id":2})", kAll, 0, {}, "data", R"(["ok"])"},
        ExecCase{"IndexRowOutOfRange", "broken", R"({"id":5})", kAll, 0, {}, {},
                 "index out of range: Flexbuffer Read Error: offset or length outside the buffer"},
        ExecCase{"ScanIgnoresBrokenIndex", "broken", R"({"id":5.0})", kAll, 0, {}, {}, R"([{"id":5}])"},
        ExecCase{"IndexNeedsIndexField", "unindexed_field", R"({"id":"3"})", kAll, 0, {}, {}, "[]"}),
    [](const auto& info) { return info.param.label; });

// find_by_id returns the first index entry's record for an id (7 gives row 3, Gate) or nullopt
// when there is none. It needs index entries but not an index field.
TEST_F(Query, FindById) {
  auto text = [](std::string_view coll, std::int64_t id) {
    auto r = find_by_id(snap(), coll, id);
    if (!r) return r.error().message();
    // The outer Result carries errors; an empty inner optional is printed as "None".
    return *r ? json::to_text(**r) : std::string("None");
  };
  EXPECT_EQ(text("buildings", 7), R"({"group":"Tower","id":7,"level":3,"name":"Gate"})");
  EXPECT_EQ(text("buildings", 3), "None");
  EXPECT_EQ(text("noindex", 1), "collection 'noindex' has no index");
  EXPECT_EQ(text("unindexed_field", 3), R"({"id":3})");  // index_field is not needed
  EXPECT_EQ(text("broken", 5), "index out of range: Flexbuffer Read Error: offset or length outside the buffer");
  EXPECT_EQ(text("blobby", 1), "failed to materialize item: cannot convert to JSON: blobs have no JSON form");
  EXPECT_EQ(text("nope", 1), "collection 'nope' does not exist");
}

// These accessors take the reader itself rather than a snapshot; the document was built with
// game_version "1.2.3", and generation 1 is what the suite's setup passed to publish.
TEST_F(Query, ReaderEntryPoints) {
  EXPECT_EQ(*version(*reader_), "1.2.3");
  EXPECT_EQ(*generation(*reader_), 1u);
  // The seven collections that database() builds.
  EXPECT_EQ(collections(*reader_)->size(), 7u);
  EXPECT_EQ(*index_field(*reader_, "buildings"), "id");
  EXPECT_EQ(*index_field(*reader_, "plain"), std::nullopt);
  EXPECT_EQ(index_field(*reader_, "nope").error().message(), "collection 'nope' does not exist");
}

// An element whose type byte is corrupt comes out as null from a scan instead of failing the whole
// query, and a condition never matches it.
TEST(QueryScan, UnreadableElementScansAsNull) {
  auto bytes = producer::FlexWriter::records(parse_records(R"([{"a":1},{"a":2}])"));
  // Corrupt the second element's packed type byte.
  flex::Bytes b{bytes.data(), bytes.size()};
  // Locates the root vector so that the type bytes after its element slots can be overwritten.
  auto vec = flex::read_vector(b, *flex::root(b));
  ASSERT_TRUE(vec.ok());
  // An untyped FlexBuffers vector stores count slots of width bytes from pos, followed by one
  // packed type byte per element; +1 selects the second element's type byte.
  bytes[vec->pos + vec->count * vec->width + 1] = 0xFC;
  // A separately published segment, so the shared suite database stays intact.
  testing::Segments s;
  s.publish(1, producer::build_document(1, std::nullopt, std::vector<producer::CollectionInput>{
                                                              {"c", bytes, std::nullopt, std::nullopt}}));
  ShmReader reader(s.name());
  QueryRequest q;
  q.collection = "c";
  auto all = run_query(reader, q);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(json::to_text(json::Value(json::Array(*all))), R"([{"a":1},null])");
  // $ne:1 excludes {"a":1}, yet it does not match the unreadable element either, unlike a map that
  // merely lacks the field (see NeMatchesMissing).
  q.where = *parse_where_clause(R"({"a":{"$ne":1}})");
  auto none = run_query(reader, q);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Records whose offsets all point at one wide vector: 4,000 records, one vector of 100,000
// integers, some 860 KB in all. Each record alone is small to check; materializing all of them
// would build 400 million values. One budget per query, in proportion to the collection, ends
// every such query early with a clear error.
class SharedWideVector : public ::testing::TestWithParam<std::pair<const char*, QueryRequest>> {
 public:
  // A public wrapper around the protected records(), so code outside the fixture can build these
  // buffers.
  static std::vector<std::uint8_t> make(int count) { return records(count); }

 protected:
  // Only record 0 writes the 100,000-element vector; every later record points its "v" at the same
  // bytes through ReuseValue. The buffer stays small while the logical data grows with count.
  static std::vector<std::uint8_t> records(int count = 4000) {
    flexbuffers::Builder b;
    const std::vector<std::int64_t> wide(100'000, 1'000'000'007);
    const auto outer = b.StartVector();
    flexbuffers::Builder::Value shared{};
    for (int i = 0; i < count; ++i) {
      const auto m = b.StartMap();
      b.Int("id", i);
      b.Key("v");
      if (i == 0) {
        b.Vector(wide.data(), wide.size());
        // LastValue must be read right after the vector is written, before any other value is
        // added.
        shared = b.LastValue();
      } else {
        b.ReuseValue(shared);
      }
      b.EndMap(m);
    }
    // The flags mark the outer vector as untyped and not fixed-size, the form the record writers
    // use for record arrays.
    b.EndVector(outer, false, false);
    b.Finish();
    return b.GetBuffer();
  }
};

// Used by ParallelScan to build a larger instance of the same layout.
std::vector<std::uint8_t> SharedWideVectorRecords(int count) { return SharedWideVector::make(count); }

// Every query shape in the table must fail with the budget error. A single record's 100,000 values
// still fit, so find_by_id on the same data succeeds.
TEST_P(SharedWideVector, RunsOutOfItsBudget) {
  // The one index entry maps id 17 to row 17 and gives find_by_id a record to reach.
  producer::CollectionInput c{"c", records(), "id", Index{{17, 17}}};
  testing::Segments s;
  s.publish(1, producer::build_document(1, std::nullopt, std::vector{c}));
  ShmReader reader(s.name());
  QueryRequest q = GetParam().second;
  q.collection = "c";
  auto r = run_query(reader, q);
  ASSERT_FALSE(r.ok());
  // The message starts with a fixed text followed by the collection's size.
  EXPECT_TRUE(r.error().message().starts_with("query exceeds its budget for a collection of ")) << r.error().message();
  // One record is within any budget.
  auto one = find_by_id(reader, "c", 17);
  ASSERT_TRUE(one.ok() && *one);
  // The whole shared vector is materialised for the one record.
  EXPECT_EQ((**one).as_object().find("v")->as_array().size(), 100'000u);
}

// Builds a request with only a where clause; the test sets the collection afterwards.
QueryRequest where(const char* text) {
  QueryRequest q;
  q.where = *parse_where_clause(text);
  return q;
}

// Builds a request with only a return field; the test sets the collection afterwards.
QueryRequest returning(const char* field) {
  QueryRequest q;
  q.return_field = field;
  return q;
}

// Six query shapes: whole records, $contains, equality to an array, $in, a return field, and an
// offset of 3999 that drops all but the last record. That last case still runs out, as records
// dropped by an offset are still materialised.
INSTANTIATE_TEST_SUITE_P(
    Queries, SharedWideVector,
    ::testing::Values(std::pair{"WholeRecords", QueryRequest{}},
                      std::pair{"Contains", where(R"({"v":{"$contains":"7,8"}})")},
                      std::pair{"EqualToAnArray", where(R"({"v":[1]})")},
                      std::pair{"InList", where(R"({"v":{"$in":[1,2]}})")},
                      std::pair{"ReturnField", returning("v")},
                      std::pair{"Offset", [] { QueryRequest q; q.offset = 3999; return q; }()}),
    [](const auto& info) { return std::string(info.param.first); });

// Records whose key vectors overlap one long run of key slots, each naming the same key string:
// every record is a map of 1,000 keys in 12 bytes of its own, so recognising the keys of every
// record would cost a thousand times the collection's size. Comparing keys is charged to the
// budget like any other work of a query.
std::vector<std::uint8_t> overlapping_key_vectors(std::uint32_t records, std::uint32_t keys) {
  // The buffer starts with the key "a" and its terminating NUL, padded to four bytes.
  std::vector<std::uint8_t> b{'a', 0, 0, 0};  // the one key string, at 0
  // Writes a 32-bit value in host byte order at byte offset at.
  auto put32 = [&b](std::size_t at, std::size_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    std::memcpy(b.data() + at, &u, 4);
  };
  // run is 8: the first vector's length word sits at 4 and its key slots start at 8.
  const std::size_t run = b.size() + 4;  // key slots after a length word, as the first vector needs
  // keys + records slots, so record r's window of keys slots, starting r slots into the run, stays
  // inside it.
  b.resize(run + 4 * (keys + records));
  // Length word of the first vector, counting keys slots.
  put32(run - 4, keys);
  // The slot at position p holds p, an offset back to byte 0, so every slot names the key "a".
  for (std::size_t k = 0; k < keys + records; ++k) put32(run + 4 * k, run + 4 * k);  // each names 0
  // Record r: header (keys offset, keys width 4, count) right before its values at values0 + 12 r.
  const std::size_t values0 = b.size() + 12;
  // Record r's values begin 12 bytes after record r-1's. Each record needs 5 * keys bytes (four
  // per value slot plus one type byte), so that area runs over the headers and values of the
  // records that follow.
  b.resize(values0 + 12 * records + 5 * keys);
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t header = values0 + 12 * r - 12;
    // The keys offset is relative to the header word itself and leads back to run + 4r.
    put32(header, header - (run + 4 * r));
    put32(header + 4, 4);
    put32(header + 8, keys);
  }
  // The root vector of maps with 4-byte slots, and the trailer.
  const std::size_t slots = b.size() + 4;
  // Four bytes per slot, one type byte per record, then four bytes for the root offset.
  b.resize(slots + 5 * records + 4);
  put32(slots - 4, records);
  for (std::size_t r = 0; r < records; ++r) {
    // Each slot holds its distance back to record r's values at values0 + 12r.
    put32(slots + 4 * r, slots + 4 * r - (values0 + 12 * r));
    b[slots + 4 * records + r] = (9 << 2) | 2;  // a map, 4-byte slots
  }
  // The last four bytes hold the root offset back to slots, followed by its packed type byte and a
  // root width of 4.
  const std::size_t root = b.size() - 4;
  put32(root, root - slots);
  b.push_back((10 << 2) | 2);  // an untyped vector, 4-byte slots
  b.push_back(4);
  return b;
}

// With 20,000 records of 1,000 keys each, looking for a missing key compares about twenty million
// keys, far more than the collection's size allows.
TEST(OverlappingKeyVectors, RunOutOfTheBudget) {
  testing::Segments s;
  s.publish(1, producer::build_document(1, std::nullopt, std::vector<producer::CollectionInput>{
                                                              {"c", overlapping_key_vectors(20'000, 1'000), {}, {}}}));
  ShmReader reader(s.name());
  QueryRequest q;
  q.collection = "c";
  q.where = *parse_where_clause(R"({"b":1})");  // no record has it, but each one's keys are looked at
  auto r = run_query(reader, q);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("query exceeds its budget")) << r.error().message();
}

// Runs a query as the binding does: as a job of `pool`, sharing its scan with the pool.
Result<json::Array> run_in_pool(ShmReader& reader, const QueryRequest& q, rt::BlockingPool& pool) {
  // The promise carries the job's result back to this thread; the job captures reader, q and done
  // by reference.
  std::promise<Result<json::Array>> done;
  auto result = done.get_future();
  // Passing the pool lets run_query share the scan with the pool's other threads.
  pool.submit([&] { done.set_value(run_query(reader, q, &pool)); });
  // A bounded wait turns a stuck scan into a test failure instead of a hang.
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the scan never finished";
    std::abort();  // the job still refers to this frame
  }
  return result.get();
}

// A scan of enough records to be shared between threads returns exactly what the sequential
// scan returns (a limit keeps a scan on one thread), in the same order, on the documents of
// either writer, whether the pool has threads to spare or none (a pool of one, whose only
// thread runs the query); and it runs out of its budget the same way.
TEST(ParallelScan, MatchesTheSequentialScan) {
  // 50,000 records; every third one also has "o", so records of two key sets are interleaved
  // through the array.
  json::Array records;
  for (int i = 0; i < 50'000; ++i) {
    json::Object o;
    o.set("id", json::Value(i));
    o.set("k", json::Value(i % 7));
    o.set("s", json::Value("name " + std::to_string(i)));
    o.set("f", json::Value(i * 0.5));
    if (i % 3 == 0) o.set("o", json::Value(i % 5 == 0));  // two layouts, interleaved
    records.push_back(json::Value(std::move(o)));
  }
  std::vector<producer::CollectionInput> cs;
  cs.push_back(producer::collection("c", records));
  // The same records written by the stock builder, whose layout gives each map its own key vector.
  cs.push_back(producer::collection("stock", records, std::nullopt, producer::Encoder::Stock));
  testing::Segments s;
  s.publish(1, producer::build_document(1, std::nullopt, std::move(cs)));
  ShmReader reader(s.name());
  // In "one" the only thread is busy running the query itself, so nothing is left to share the
  // scan with; "four" has threads to spare.
  rt::BlockingPool one(1, "quvo-test"), four(4, "quvo-test");
  for (const char* collection : {"c", "stock"}) {
    for (const char* w : {R"({"k":3})", R"({"s":{"$contains":"9 "}})", R"({"s":{"$endswith":"77"},"k":{"$ne":1}})",
                          R"({"f":{"$gte":100.0,"$lt":24000}})", R"({"k":{"$in":[0,"6"]}})", R"({"nope":1})",
                          R"({"o":true,"k":{"$lt":4}})"}) {
      // Offsets 0 and 5 check that skipping applies to the combined results in record order.
      for (std::uint64_t offset : {0u, 5u}) {
        QueryRequest q;
        q.collection = collection;
        q.where = *parse_where_clause(w);
        q.offset = offset;
        // Returning only "id" keeps the results small while still showing their order.
        q.return_field = "id";
        auto shared = run_in_pool(reader, q, four);
        auto alone = run_in_pool(reader, q, one);
        // The largest limit cuts nothing off, but a set limit keeps the scan on one thread, so
        // this run is the sequential reference.
        q.limit = std::numeric_limits<std::uint64_t>::max();
        auto sequential = run_query(reader, q);
        ASSERT_TRUE(shared.ok() && alone.ok() && sequential.ok()) << w;
        EXPECT_EQ(*shared, *sequential) << collection << " " << w << " offset " << offset;
        EXPECT_EQ(*alone, *sequential) << collection << " " << w << " offset " << offset;
      }
    }
  }

  // 40,000 records sharing one wide vector, ten times SharedWideVector's default, check that a
  // query through the four-thread pool still ends with the budget error.
  producer::CollectionInput wide{"c", SharedWideVectorRecords(40'000), std::nullopt, std::nullopt};
  testing::Segments t;
  t.publish(1, producer::build_document(1, std::nullopt, std::vector{wide}));
  ShmReader wide_reader(t.name());
  QueryRequest q;
  q.collection = "c";
  q.where = *parse_where_clause(R"({"v":{"$contains":"7,8"}})");
  auto r = run_in_pool(wide_reader, q, four);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("query exceeds its budget")) << r.error().message();
}

// index_key accepts an integer within int64, integer text with a sign and surrounding whitespace
// (including U+2003), or an object whose only operator is "$eq". Values past INT64_MAX, 7.0, true,
// hex, inner spaces, a lone sign and other operators give nullopt.
TEST(IndexKey, AcceptsIntegersAndIntegerTexts) {
  EXPECT_EQ(index_key(parse_json("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(index_key(parse_json("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(index_key(parse_json("9223372036854775808")), std::nullopt);
  EXPECT_EQ(index_key(parse_json("\"\\u2003-12\\n\"")), -12);
  EXPECT_EQ(index_key(parse_json("\"1 2\"")), std::nullopt);
  EXPECT_EQ(index_key(parse_json("\"+\"")), std::nullopt);
  EXPECT_EQ(index_key(parse_json("\"0x10\"")), std::nullopt);
  EXPECT_EQ(index_key(parse_json("7.0")), std::nullopt);
  EXPECT_EQ(index_key(parse_json("true")), std::nullopt);
  EXPECT_EQ(index_key(parse_json(R"({"$eq":"5"})")), 5);
  EXPECT_EQ(index_key(parse_json(R"({"$eq":5,"$ne":1})")), std::nullopt);
  EXPECT_EQ(index_key(parse_json(R"({"$ne":5})")), std::nullopt);
}

}  // namespace
}  // namespace quvo::shm
