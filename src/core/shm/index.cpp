// The index view: 16-byte entries of a signed key and a row, read by hand, and the aimed
// lower-bound search over them.
#include "core/shm/index.hpp"

#include <cstring>

namespace quvo::shm {

std::optional<std::string> index_field(const Collection& collection) {
  if (!collection.index_field) return std::nullopt;
  return std::string(*collection.index_field);
}

namespace {

// Index entries are read by hand: the vector is checked for bounds but not for 8-byte alignment.
class IndexView {
 public:
  explicit IndexView(const Collection& c) : base_(c.index), size_(c.index_size) {}

  std::size_t size() const { return size_; }
  std::int64_t key(std::size_t i) const {
    std::int64_t k;
    std::memcpy(&k, base_ + i * kIndexEntrySize, sizeof k);
    return k;
  }
  std::uint32_t row(std::size_t i) const {
    std::uint32_t r;
    std::memcpy(&r, base_ + i * kIndexEntrySize + 8, sizeof r);
    return r;
  }
  // The first entry whose key is not less than `key` (signed order). In a large index every
  // probe is a cache miss, and keys are mostly ids spread evenly, so every other probe is aimed
  // where the key would sit if they were, and the rest halve the range: even keys take a
  // probe or two, skewed ones at most twice a binary search's.
  std::size_t lower_bound(std::int64_t key) const {
    std::size_t lo = 0, hi = size_;  // entries before lo are less than key, from hi on not less
    bool aim = true;
    while (hi - lo > 8) {
      std::size_t probe = lo + (hi - lo) / 2;
      if (aim) {
        const std::int64_t first = this->key(lo), last = this->key(hi - 1);
        if (key <= first) return lo;
        if (key > last) return hi;
        const auto span = static_cast<unsigned __int128>(static_cast<__int128>(last) - first);
        const auto along = static_cast<unsigned __int128>(static_cast<__int128>(key) - first);
        probe = lo + static_cast<std::size_t>(along * (hi - 1 - lo) / span);  // within [lo, hi - 1]
      }
      aim = !aim;
      if (this->key(probe) < key) lo = probe + 1; else hi = probe;
    }
    while (lo < hi && this->key(lo) < key) ++lo;
    return lo;
  }

 private:
  const std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace

std::vector<std::uint32_t> index_rows(const Collection& collection, std::int64_t key) {
  std::vector<std::uint32_t> rows;
  if (!collection.has_index) return rows;
  const IndexView index(collection);
  for (std::size_t i = index.lower_bound(key); i < index.size() && index.key(i) == key; ++i)
    rows.push_back(index.row(i));
  return rows;
}

std::optional<std::uint32_t> first_index_row(const Collection& collection, std::int64_t key) {
  if (!collection.has_index) return std::nullopt;
  const IndexView index(collection);
  const std::size_t i = index.lower_bound(key);
  if (i >= index.size() || index.key(i) != key) return std::nullopt;
  return index.row(i);
}

}  // namespace quvo::shm
