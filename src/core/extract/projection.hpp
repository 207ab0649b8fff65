// Projections: per-command trees of dotted field paths, and the projected parse that keeps
// only those fields of a JSON payload (skipped members are checked, never built).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace quvo::extract {

struct ProjectionNode {
  std::map<std::string, ProjectionNode, std::less<>> children;
  bool keep_whole = false;
};

// Immutable once built; shared between the projection table and parses in flight.
using Projection = std::shared_ptr<const ProjectionNode>;

// Builds a projection from dotted paths. Errors: InvalidFieldPath.
Result<Projection> build_projection(const std::vector<std::string>& fields);

// Parses one JSON value from the start of `text` (leading whitespace allowed, anything after
// the first complete value ignored) keeping only the projected fields.
Result<json::Value> parse_projected(std::string_view text, const ProjectionNode& root,
                                    json::BatchArena* batch = nullptr);

}  // namespace quvo::extract
