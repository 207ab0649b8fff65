// The database document: the collection list and names, game_version, and record arrays
// (hostile ones included).
#include <gtest/gtest.h>

#include "core/shm/document.hpp"
#include "core/shm/index.hpp"
#include "shm_fixture.hpp"

namespace quvo::shm {
namespace {

using namespace testing;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Suite alias over the DocumentLoader fixture, so the tests below can call its load() under the
// suite name Document.
class Document : public DocumentLoader {};

// A missing collection list and an empty one look alike through collection_names, but
// find_collection reports them with different messages, so a caller can tell a database with no
// list apart from one that lacks the name.
TEST_F(Document, AbsentAndEmptyCollectionsDiffer) {
  // The second argument is game_version and the third is the collection list; std::nullopt for
  // both leaves the list absent rather than empty.
  auto none = load(producer::build_document(1, std::nullopt, std::nullopt));
  auto empty = load(producer::build_document(1, std::nullopt, std::vector<producer::CollectionInput>{}));
  EXPECT_EQ(find_collection(*none, "x").error().message(), "database contains no collections");
  EXPECT_EQ(find_collection(*empty, "x").error().message(), "collection 'x' does not exist");
  EXPECT_TRUE(collection_names(*none)->empty());
  EXPECT_TRUE(collection_names(*empty)->empty());
  // An unset game_version still reads as a successful result instead of an error.
  EXPECT_EQ(*game_version(*none), "");
}

// Names come back in bytewise order of their UTF-8 bytes. The empty name sorts first, uppercase
// "B" (0x42) sorts before every lowercase letter, and the two-byte é sequence starting 0xC3 sorts
// after all ASCII.
TEST_F(Document, FindsEveryNameByBytewiseOrder) {
  std::vector<producer::CollectionInput> cs;
  // The input is unsorted and includes an empty name and a non-ASCII one; each collection holds
  // the single record 1.
  for (const char* n : {"b", "", "ab", "a", "ba", "\xc3\xa9t\xc3\xa9", "B"})
    cs.push_back(producer::collection(n, {json::Value(1)}));
  // Only the last pushed collection, "B", gets an index field, which the last two checks read
  // back.
  cs.back().index_field = "id";
  auto snap = load(producer::build_document(1, "2.5.1", std::move(cs)));
  EXPECT_EQ(*collection_names(*snap),
            (std::vector<std::string>{"", "B", "a", "ab", "b", "ba", "\xc3\xa9t\xc3\xa9"}));
  // Looking up every listed name checks that find_collection's search agrees with the order
  // collection_names reports.
  const auto names = *collection_names(*snap);
  for (const auto& n : names) {
    auto c = find_collection(*snap, n);
    ASSERT_TRUE(c.ok()) << n;
    EXPECT_EQ(c->name, n);
  }
  // "abc" falls between "ab" and "b" in the stored order but is absent, so the search must end in
  // a not-found error.
  EXPECT_EQ(find_collection(*snap, "abc").error().message(), "collection 'abc' does not exist");
  // The string_view keeps the embedded NUL, giving a length of 2, so it must not match "a"; the
  // message carries the NUL byte verbatim.
  EXPECT_EQ(find_collection(*snap, "a\0"sv).error().message(), "collection 'a"s + '\0' + "' does not exist");
  EXPECT_EQ(*game_version(*snap), "2.5.1");
  EXPECT_EQ(index_field(*find_collection(*snap, "B")), "id");
  // A collection built without an index field yields nullopt, not an empty name.
  EXPECT_EQ(index_field(*find_collection(*snap, "a")), std::nullopt);
}

// Each collection but "good" holds a payload that record_array rejects for its own reason, and
// each error names the collection. All of them are still found by find_collection; only reading
// their records fails.
TEST_F(Document, RecordArrayFaults) {
  std::vector<producer::CollectionInput> cs;
  // The four members are the name, the payload bytes, the index field and the index entries; this
  // one has no payload at all.
  cs.push_back({"nodata", std::nullopt, std::nullopt, std::nullopt});
  // These short hand-written buffers each trigger the read error checked for the same name below.
  cs.push_back({"badwidth", std::vector<std::uint8_t>{1, 40, 3}, std::nullopt, std::nullopt});
  cs.push_back({"badtype", std::vector<std::uint8_t>{0, 0xF0, 1}, std::nullopt, std::nullopt});
  cs.push_back({"tiny", std::vector<std::uint8_t>{1}, std::nullopt, std::nullopt});
  cs.push_back({"farsize", std::vector<std::uint8_t>{0xFF, 0, 1, 40, 1}, std::nullopt, std::nullopt});
  // A well-formed FlexBuffer whose root is a map rather than a vector.
  cs.push_back({"map", ours(R"({"a":1})").bytes, std::nullopt, std::nullopt});
  const std::int64_t ints[] = {1, 2};
  // A typed integer vector is well-formed, yet it is rejected with the same "not an array" message
  // as the map.
  cs.push_back({"typed", stock([&](auto& b) { b.Vector(ints, 2); }).bytes, std::nullopt, std::nullopt});
  cs.push_back({"good", ours("[1,2,3]").bytes, std::nullopt, std::nullopt});
  auto snap = load(producer::build_document(1, std::nullopt, std::move(cs)));
  // Turns the outcome into one comparable string: "ok" plus the element count on success,
  // otherwise the error message.
  auto error = [&](std::string_view name) {
    auto c = find_collection(*snap, name);
    EXPECT_TRUE(c.ok());
    auto a = record_array(*c, name);
    return a ? std::string("ok ") + std::to_string(a->size()) : a.error().message();
  };
  EXPECT_EQ(error("nodata"), "collection 'nodata' has no data");
  // Read errors keep the reader's own text after a prefix that names the collection.
  EXPECT_EQ(error("badwidth"), "invalid FlexBuffer in collection 'badwidth': Flexbuffer Read Error: invalid byte width");
  EXPECT_EQ(error("badtype"), "invalid FlexBuffer in collection 'badtype': Flexbuffer Read Error: invalid value type");
  EXPECT_EQ(error("tiny"), "invalid FlexBuffer in collection 'tiny': Flexbuffer Read Error: offset or length outside the buffer");
  EXPECT_EQ(error("farsize"), "invalid FlexBuffer in collection 'farsize': Flexbuffer Read Error: offset or length outside the buffer");
  EXPECT_EQ(error("map"), "collection 'map' is not an array");
  EXPECT_EQ(error("typed"), "collection 'typed' is not an array");
  EXPECT_EQ(error("good"), "ok 3");
}

}  // namespace
}  // namespace quvo::shm
