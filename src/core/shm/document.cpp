// The FlatBuffers document reader: verification of a whole segment, then look-ups that check
// every offset against the mapping.
#include "core/shm/document.hpp"

#include <cstring>

#include "core/text/utf8.hpp"
#include "qvdb_generated.h"

namespace quvo::shm {

namespace {

// The verifier refuses anything at or above this size.
constexpr std::size_t kMaxDocumentSize = (std::size_t{1} << 31) - 1;
static_assert(sizeof(db::IndexEntry) == kIndexEntrySize);

bool utf8_string(const flatbuffers::String* s) {
  return s == nullptr || text::valid_utf8(s->string_view());
}

}  // namespace

std::optional<std::string> verify_document(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return std::string("buffer is too small");
  if (size >= kMaxDocumentSize) return std::string("buffer is larger than 2 GiB");
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1'000'000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  if (!db::VerifyDatabaseBuffer(verifier))
    return std::string("document does not match the database schema or leaves the buffer");
  // The stock verifier checks NUL termination but not the encoding.
  const auto* root = db::GetDatabase(data);
  if (!utf8_string(root->game_version())) return std::string("game_version is not valid UTF-8");
  if (const auto* collections = root->collections()) {
    for (const auto* c : *collections) {
      if (!utf8_string(c->name())) return std::string("a collection name is not valid UTF-8");
      if (!utf8_string(c->index_field())) return std::string("an index_field is not valid UTF-8");
    }
  }
  return std::nullopt;
}

namespace {

// Reads the FlatBuffers document by hand, checking every offset against the mapping. The
// generated accessors trust the verifier; the verifier's word holds only as long as nobody
// writes into the segment, which a misbehaving producer may do at any time. Each offset is
// read once and checked before it is followed, so a concurrent write can change what is read
// but never where.
class DocumentReader {
 public:
  explicit DocumentReader(const ShmSnapshot& s) : p_(s.data()), n_(s.size()) {}

  template <class T>
  bool load(std::size_t pos, T& out) const {
    if (pos > n_ || sizeof(T) > n_ - pos) return false;
    std::memcpy(&out, p_ + pos, sizeof(T));
    return true;
  }
  // Follows the unsigned offset stored at `pos`.
  bool follow(std::size_t pos, std::size_t& target) const {
    std::uint32_t off;
    if (!load(pos, off) || off > n_ - pos) return false;
    target = pos + off;
    return true;
  }
  // The position of field `id` of the table at `table`, or 0 when the field is absent.
  bool field(std::size_t table, unsigned id, std::size_t& pos) const {
    std::int32_t back;
    if (!load(table, back)) return false;
    const auto vtable = static_cast<std::int64_t>(table) - back;
    std::uint16_t vsize, off;
    if (vtable < 0 || !load(static_cast<std::size_t>(vtable), vsize)) return false;
    pos = 0;
    if (4u + 2u * id + 2u > vsize) return true;
    if (!load(static_cast<std::size_t>(vtable) + 4 + 2 * id, off)) return false;
    if (off == 0) return true;
    pos = table + off;
    return pos < n_;
  }
  // A vector through the offset at `pos`: its elements' start and count.
  bool vector(std::size_t pos, std::size_t element_size, std::size_t& start, std::size_t& count) const {
    std::size_t at;
    std::uint32_t len;
    if (!follow(pos, at) || !load(at, len)) return false;
    start = at + 4;
    if (len > (n_ - start) / element_size) return false;
    count = len;
    return true;
  }
  bool string(std::size_t pos, std::string_view& out) const {
    std::size_t start, count;
    if (!vector(pos, 1, start, count) || count >= n_ - start) return false;  // room for the NUL
    out = std::string_view(reinterpret_cast<const char*>(p_ + start), count);
    return true;
  }
  // The string field `id` of a table, if present.
  bool string_field(std::size_t table, unsigned id, std::optional<std::string_view>& out) const {
    std::size_t pos;
    if (!field(table, id, pos)) return false;
    out.reset();
    if (pos == 0) return true;
    std::string_view s;
    if (!string(pos, s)) return false;
    out = s;
    return true;
  }
  bool root(std::size_t& table) const { return follow(0, table); }
  const std::uint8_t* at(std::size_t pos) const { return p_ + pos; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Field ids of the schema's tables.
constexpr unsigned kDatabaseGameVersion = 1;
constexpr unsigned kDatabaseCollections = 2;
constexpr unsigned kCollectionName = 0;
constexpr unsigned kCollectionData = 1;
constexpr unsigned kCollectionIndexField = 2;
constexpr unsigned kCollectionIndex = 3;

ClientError modified(const ShmSnapshot& snapshot) {
  return ClientError{ErrorKind::ShmFailed, "SHM '" + snapshot.name() +
                                         "' no longer verifies: it was written to after it was published"};
}

// The root's collections vector: whether present, and where its offsets are.
struct CollectionList {
  bool present = false;
  std::size_t start = 0, count = 0;
};

bool collection_list(const DocumentReader& r, CollectionList& out) {
  std::size_t root, pos;
  if (!r.root(root) || !r.field(root, kDatabaseCollections, pos)) return false;
  out = CollectionList{};
  if (pos == 0) return true;
  out.present = true;
  return r.vector(pos, 4, out.start, out.count);
}

bool collection_name(const DocumentReader& r, const CollectionList& list, std::size_t i,
                     std::size_t& table, std::string_view& name) {
  std::optional<std::string_view> n;
  if (!r.follow(list.start + 4 * i, table) || !r.string_field(table, kCollectionName, n) || !n) return false;
  name = *n;
  return true;
}

bool read_collection(const DocumentReader& r, std::size_t table, std::string_view name, Collection& c) {
  c = Collection{};
  c.name = name;
  std::size_t pos, start, count;
  if (!r.string_field(table, kCollectionIndexField, c.index_field)) return false;
  if (!r.field(table, kCollectionData, pos)) return false;
  if (pos != 0) {
    if (!r.vector(pos, 1, start, count)) return false;
    c.has_data = true;
    c.data = flex::Bytes{r.at(start), count};
  }
  if (!r.field(table, kCollectionIndex, pos)) return false;
  if (pos != 0) {
    if (!r.vector(pos, kIndexEntrySize, start, count)) return false;
    c.has_index = true;
    c.index = r.at(start);
    c.index_size = count;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> collection_names(const ShmSnapshot& snapshot) {
  const DocumentReader r(snapshot);
  CollectionList list;
  if (!collection_list(r, list)) return fail(modified(snapshot));
  std::vector<std::string> names;
  names.reserve(list.count);
  for (std::size_t i = 0; i < list.count; ++i) {
    std::size_t table;
    std::string_view name;
    if (!collection_name(r, list, i, table, name) || !text::valid_utf8(name)) return fail(modified(snapshot));
    names.emplace_back(name);
  }
  return names;
}

Result<std::string> game_version(const ShmSnapshot& snapshot) {
  const DocumentReader r(snapshot);
  std::size_t root;
  std::optional<std::string_view> v;
  if (!r.root(root) || !r.string_field(root, kDatabaseGameVersion, v)) return fail(modified(snapshot));
  if (v && !text::valid_utf8(*v)) return fail(modified(snapshot));
  return std::string(v.value_or(std::string_view()));
}

Result<Collection> find_collection(const ShmSnapshot& snapshot, std::string_view name) {
  const DocumentReader r(snapshot);
  CollectionList list;
  if (!collection_list(r, list)) return fail(modified(snapshot));
  if (!list.present) return fail(ErrorKind::ShmFailed, "database contains no collections");
  // Bytewise order (common prefix, then length) on the stored names.
  std::size_t lo = 0, hi = list.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::size_t table;
    std::string_view stored;
    if (!collection_name(r, list, mid, table, stored)) return fail(modified(snapshot));
    const int cmp = stored.compare(name);
    if (cmp == 0) {
      Collection c;
      if (!read_collection(r, table, stored, c)) return fail(modified(snapshot));
      return c;
    }
    if (cmp < 0) lo = mid + 1; else hi = mid;
  }
  return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' does not exist");
}

Result<RecordArray> record_array(const Collection& collection, std::string_view name) {
  if (!collection.has_data) return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' has no data");
  RecordArray array;
  array.bytes = collection.data;
  auto root = flex::root(array.bytes);
  if (!root)
    return fail(ErrorKind::ShmFailed, "invalid FlexBuffer in collection '" + std::string(name) +
                "': " + read_error_text(root.error()));
  if (root->type != flex::Type::Vector)
    return fail(ErrorKind::ShmFailed, "collection '" + std::string(name) + "' is not an array");
  auto records = flex::read_vector(array.bytes, *root);
  if (!records)
    return fail(ErrorKind::ShmFailed, "invalid FlexBuffer in collection '" + std::string(name) +
                "': " + read_error_text(records.error()));
  array.records = *records;
  return array;
}

}  // namespace quvo::shm
