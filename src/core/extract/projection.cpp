// Building projection trees from dotted field paths, and the projected parse that builds only
// the fields a tree keeps.
#include "core/extract/projection.hpp"

#include <cstdint>

#include "core/json/detail/pruned.hpp"

namespace quvo::extract {
namespace {

bool is_unicode_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 sequence at s[i..] into cp and returns its length; 0 when it is not a
// well-formed sequence, which is then never taken for whitespace.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x06 ? 2
                          : (b0 >> 4) == 0x0E ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::uint32_t cp = 0;
  while (!s.empty()) {
    std::size_t len = decode(s, 0, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    const auto is_continuation = [&](std::size_t i) {
      return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    while (start > 0 && s.size() - start < 4 && is_continuation(start)) --start;
    std::size_t len = decode(s, start, cp);
    if (len != s.size() - start || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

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
    const std::string_view path = trim_unicode(field);
    if (path.empty()) return fail(ErrorKind::InvalidFieldPath, "empty field path");
    ProjectionNode* node = root.get();
    bool covered = false;
    for (std::size_t pos = 0;;) {
      const std::size_t dot = path.find('.', pos);
      const std::string_view segment =
          path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      if (segment.empty()) return fail(ErrorKind::InvalidFieldPath, "invalid field path '" + std::string(path) + "'");
      // A shorter path already keeps everything below here; the rest of this one is moot
      // and deliberately left unchecked.
      if (node->keep_whole) {
        covered = true;
        break;
      }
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

Result<json::Value> parse_projected(std::string_view text, const ProjectionNode& root) {
  return json::detail::parse_prefix_pruned(text, kProjectionTree, &root);
}

}  // namespace quvo::extract
