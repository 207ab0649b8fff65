// The reader's hook for building only part of a document: a tree of kept keys, walked while
// converting, so that members outside it are validated by the reader but never built.
#pragma once

#include <string_view>

#include "core/json/arena.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace quvo::json::detail {

// A read-only view of a caller's key tree. `node` values are the caller's own node pointers,
// passed back to its functions unchanged; the reader never looks inside them.
struct KeyTree {
  // True when the value at `node` is kept entire.
  bool (*whole)(const void* node);
  // The node for member `key` of an object met at `node`, or nullptr to drop the member.
  const void* (*child)(const void* node, std::string_view key);
};

// parse_prefix, building only what `tree` keeps from `root`: objects keep the members the
// tree names, arrays pass every element through at the same node, scalars are always kept.
Result<Value> parse_prefix_pruned(std::string_view text, const KeyTree& tree, const void* root,
                                  BatchArena* batch = nullptr);

}  // namespace quvo::json::detail
