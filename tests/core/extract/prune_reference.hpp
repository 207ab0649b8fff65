// The obviously right projection, shared by the tests and the fuzzer: parse everything, then
// drop what the tree does not keep.
#pragma once

#include "core/extract/projection.hpp"
#include "core/json/value.hpp"

namespace quvo::extract::testing {

inline json::Value prune(const json::Value& v, const ProjectionNode& n) {
  if (n.keep_whole) return v;
  if (v.is_array()) {
    json::Array out;
    for (const auto& x : v.as_array()) out.push_back(prune(x, n));
    return out;
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [key, x] : v.as_object())
      if (auto it = n.children.find(key); it != n.children.end()) out.set(key, prune(x, it->second));
    return out;
  }
  return v;
}

}  // namespace quvo::extract::testing
