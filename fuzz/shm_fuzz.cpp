// libFuzzer target for the shared-memory reader: whole data-segment documents, FlexBuffer
// record arrays, and where_clause texts run as queries. Nothing the producer's bytes or a
// query text hold may read outside its buffer, crash or hang. The fuzz configuration builds the
// reader's libraries instrumented too, so coverage guides through them, not only this file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "producer/db_writer.hpp"
#include "core/shm/conditions.hpp"
#include "core/shm/document.hpp"
#include "core/shm/materialize.hpp"
#include "core/shm/query.hpp"
#include "core/shm/values.hpp"

namespace {

using namespace quvo;

// An exact-size heap copy, so the sanitizer sees any read past the end.
struct Exact {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
  Exact(const std::uint8_t* data, std::size_t n) : bytes(new std::uint8_t[n ? n : 1]), size(n) {
    if (n) std::memcpy(bytes.get(), data, n);
  }
};

void run_queries(const shm::ShmSnapshot& snap, const shm::WhereClause& where) {
  (void)shm::game_version(snap);
  auto names = shm::collection_names(snap);
  if (!names) return;
  for (const auto& name : *names) {
    for (int shape = 0; shape < 3; ++shape) {
      shm::QueryRequest q;
      q.collection = name;
      q.where = where;
      q.limit = 50;
      q.offset = shape;
      if (shape == 1) q.select = std::vector<std::string>{"id", "name", "a"};
      if (shape == 2) q.return_field = "name";
      (void)shm::run_query(snap, q);
    }
    for (std::int64_t id : {0, 1, 2, 7, -1}) (void)shm::find_by_id(snap, name, id);
  }
}

// The record array alone, exact-size, through every reader entry point.
void exercise_records(const std::uint8_t* data, std::size_t size, const shm::WhereClause& where) {
  Exact copy(data, size);
  const shm::flex::Bytes b{copy.bytes.get(), copy.size};
  auto root = shm::flex::root(b);
  if (!root) return;
  (void)shm::materialize(b, *root);
  auto vec = shm::flex::read_vector(b, *root);
  if (!vec) return;
  std::vector<const shm::FieldCondition*> conds;
  for (const auto& c : where.conditions) conds.push_back(&c);
  shm::ConditionMatcher matcher(conds);
  for (std::size_t i = 0; i < vec->count && i < 256; ++i) {
    auto e = shm::flex::element(b, *vec, i);
    if (!e) continue;
    (void)matcher.holds(b, *e);
    std::string text;
    shm::append_text(b, *e, text);
    (void)shm::as_number(b, *e);
    (void)shm::matches(b, *e, json::Value("x"));
    if (auto m = shm::flex::read_map(b, *e)) (void)shm::flex::find_key(b, *m, "name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] & 1;
  ++data;
  --size;

  if (mode == 0) {
    // A whole data segment as the producer would map it.
    Exact doc(data, size);
    if (size < 8 || std::memcmp(doc.bytes.get() + 4, "QVDB", 4) != 0) return 0;
    if (shm::verify_document(doc.bytes.get(), size)) return 0;
    const shm::ShmSnapshot snap(shm::Segment::borrow(doc.bytes.get(), size), 1);
    static const auto where = *shm::parse_where_clause(R"({"id":{"$gte":0},"name":{"$contains":"a"}})");
    run_queries(snap, where);
    return 0;
  }

  // [2-byte length][where_clause text][FlexBuffer records]
  if (size < 2) return 0;
  const std::size_t text_len = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data + 2), text_len);
  const std::uint8_t* flex = data + 2 + text_len;
  const std::size_t flex_size = size - 2 - text_len;

  shm::WhereClause where;
  if (auto parsed = shm::parse_where_clause(text)) where = std::move(*parsed);
  exercise_records(flex, flex_size, where);

  // The same records as a collection (the data vector is built first, so it ends the buffer
  // and a read past it leaves the allocation).
  producer::CollectionInput c{"c", std::vector<std::uint8_t>(flex, flex + flex_size), "id",
                              std::vector<std::pair<std::int64_t, std::uint32_t>>{{0, 0}, {1, 1}, {1, 3}, {7, 2}}};
  const auto bytes = producer::build_document(1, "v", std::vector{c});
  Exact doc(bytes.data(), bytes.size());
  if (shm::verify_document(doc.bytes.get(), doc.size)) return 0;
  const shm::ShmSnapshot snap(shm::Segment::borrow(doc.bytes.get(), doc.size), 1);
  run_queries(snap, where);
  return 0;
}
