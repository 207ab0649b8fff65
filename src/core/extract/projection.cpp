// Building projection trees from dotted field paths, and the projected parse that builds only
// the fields a tree keeps.
#include "core/extract/projection.hpp"

#include "core/json/detail/pruned.hpp"
#include "core/json/reader.hpp"
#include "core/text/space.hpp"

namespace quvo::extract {
namespace {

bool keeps_whole(const void* node) {
  return static_cast<const ProjectionNode*>(node)->keep_whole;
}

const void* child_of(const void* node, std::string_view key) {
  const auto& children = static_cast<const ProjectionNode*>(node)->children;
  auto it = children.find(key);
  return it == children.end() ? nullptr : &it->second;
}

constexpr json::detail::KeyTree kProjectionTree{&keeps_whole, &child_of};

}  // namespace

Result<Projection> build_projection(const std::vector<std::string>& fields) {
  if (fields.empty()) return fail(ErrorKind::InvalidFieldPath, "a projection needs at least one field");
  auto root = std::make_shared<ProjectionNode>();
  for (const std::string& field : fields) {
    const std::string_view path = text::trim_white_space(field);
    if (path.empty()) return fail(ErrorKind::InvalidFieldPath, "empty field path");
    ProjectionNode* node = root.get();
    bool covered = false;
    std::size_t depth = 0;
    for (std::size_t pos = 0;;) {
      const std::size_t dot = path.find('.', pos);
      const std::string_view segment =
          path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      if (segment.empty())
        return fail(ErrorKind::InvalidFieldPath, "invalid field path '" + std::string(path) + "'");
      // A shorter path already keeps everything below here; the rest of this one is moot
      // and deliberately left unchecked.
      if (node->keep_whole) {
        covered = true;
        break;
      }
      // No payload nests deeper than the reader allows, so a longer path could never match;
      // refusing it also keeps the tree shallow enough to tear down by recursion.
      if (++depth > json::kMaxDepth)
        return fail(ErrorKind::InvalidFieldPath, "field path deeper than " +
                                                     std::to_string(json::kMaxDepth) + " levels");
      auto it = node->children.find(segment);
      if (it == node->children.end())
        it = node->children.emplace(std::string(segment), ProjectionNode{}).first;
      node = &it->second;
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    if (!covered) {
      node->keep_whole = true;
      node->children.clear();
    }
  }
  return Projection(std::move(root));
}

Result<json::Value> parse_projected(std::string_view text, const ProjectionNode& root, json::BatchArena* batch) {
  return json::detail::parse_prefix_pruned(text, kProjectionTree, &root, batch);
}

}  // namespace quvo::extract
