// A collection's index: its field, and the rows of the entries with a given key, found by a
// search aimed at where evenly spread keys would sit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/shm/document.hpp"

namespace quvo::shm {

// The collection's index_field, or nothing when absent.
std::optional<std::string> index_field(const Collection& collection);

inline bool has_index(const Collection& collection) { return collection.has_index; }
// Rows of every index entry whose key equals `key`, in index order.
std::vector<std::uint32_t> index_rows(const Collection& collection, std::int64_t key);
// The row of the first such entry only: O(log n) however many entries share the key.
std::optional<std::uint32_t> first_index_row(const Collection& collection, std::int64_t key);

}  // namespace quvo::shm
