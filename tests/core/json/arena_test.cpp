// Parsed documents keep their containers in a shared arena: parts of a document must stay
// valid however they are moved, copied, edited or dropped, on any thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json/arena.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace json = quvo::json;

namespace {

// Large enough that its containers need several arena blocks.
std::string big_document(int units) {
  std::string text = "{\"tick\":7,\"units\":[";
  for (int i = 0; i < units; ++i) {
    if (i) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"pos\":[" + std::to_string(i * 3) + "," + std::to_string(i * 5) +
            "],\"tags\":[\"a\",\"b\",{\"deep\":[[],{}]}],\"name\":\"unit with a name longer than fifteen\"}";
  }
  return text + "]}";
}

std::string text_of(const json::Value& v) {
  std::string out;
  json::write(v, out);
  return out;
}

json::Value parse_ok(const std::string& text, json::BatchArena* batch = nullptr) {
  auto v = json::parse(text, batch);
  EXPECT_TRUE(v.ok());
  return v ? std::move(*v) : json::Value();
}

TEST(ParsedDocumentMemory, SubtreesOutliveTheirDocument) {
  const std::string text = big_document(2000);
  json::Value units;
  json::Value first_pos;
  {
    json::Value doc = parse_ok(text);
    units = std::move(*doc.as_object().find("units"));
    first_pos = *units.as_array()[0].as_object().find("pos");  // a copy, on the heap
  }
  ASSERT_EQ(units.as_array().size(), 2000u);
  EXPECT_EQ(text_of(units.as_array()[1999]),
            R"({"id":1999,"name":"unit with a name longer than fifteen","pos":[5997,9995],"tags":["a","b",{"deep":[[],{}]}]})");
  units = json::Value();
  EXPECT_EQ(text_of(first_pos), "[0,0]");
}

TEST(ParsedDocumentMemory, EditsAfterParsingGrowOnTheHeap) {
  json::Value doc = parse_ok(big_document(50));
  doc.as_object().set("added", parse_ok("[1,[2,[3]]]"));  // moves the parsed members
  auto& units = doc.as_object().find("units")->as_array();
  for (int i = 0; i < 1000; ++i) units.push_back(json::Value(i));  // outgrows the arena storage
  units.erase(units.begin(), units.begin() + 40);
  json::Value copy = doc;
  EXPECT_EQ(copy, doc);
  EXPECT_EQ(units.size(), 1010u);
  EXPECT_EQ(text_of(*doc.as_object().find("added")), "[1,[2,[3]]]");
  units.clear();
  units.shrink_to_fit();
  EXPECT_NE(copy, doc);
}

TEST(ParsedDocumentMemory, DocumentsMadeOnOneThreadDieOnAnother) {
  // The session hands parsed payloads to the event loop's thread, which drops them while the
  // reader parses the next ones.
  std::vector<json::Value> made;
  const std::string text = big_document(200);
  for (int i = 0; i < 50; ++i) made.push_back(parse_ok(text));
  std::thread consumer([docs = std::move(made)]() mutable {
    for (auto& d : docs) {
      d.as_object().find("units")->as_array().emplace_back(1);
      EXPECT_EQ(d.as_object().find("units")->as_array().size(), 201u);
    }
    docs.clear();
  });
  for (int i = 0; i < 50; ++i) EXPECT_EQ(parse_ok(text).as_object().size(), 2u);
  consumer.join();
}

TEST(ParsedDocumentMemory, DocumentsOfOneBurstShareAnArenaThatAnotherThreadFrees) {
  // The session parses the events of one read into one batch arena and hands them over only once
  // it is released; the consumer drops them one by one while the reader starts the next burst.
  for (int round = 0; round < 20; ++round) {
    std::vector<json::Value> burst;
    {
      json::BatchArena batch;
      for (int i = 0; i < 100; ++i)
        burst.push_back(parse_ok(i % 10 ? R"({"id":1,"p":[2,{"q":3}]})" : big_document(20), &batch));
      json::Value kept = burst[1];  // copies go to the heap even while the batch is open
      batch.release();
      burst.push_back(parse_ok("[4]", &batch));  // after the release: a new arena
      EXPECT_EQ(text_of(kept), R"({"id":1,"p":[2,{"q":3}]})");
    }
    std::thread consumer([docs = std::move(burst)]() mutable {
      docs[1].as_object().find("p")->as_array().emplace_back(5);  // grows on the heap
      EXPECT_EQ(text_of(docs[1]), R"({"id":1,"p":[2,{"q":3},5]})");
      while (!docs.empty()) docs.pop_back();
    });
    json::BatchArena next;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(parse_ok(big_document(5), &next).as_object().size(), 2u);
    consumer.join();
  }
}

}  // namespace
