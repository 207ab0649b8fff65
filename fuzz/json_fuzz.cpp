// libFuzzer target for the JSON reader and the projected parse: no crash, no overflow, and
// the projected parse agrees with a full parse pruned afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

using quvo::extract::ProjectionNode;
namespace json = quvo::json;

json::Value prune(const json::Value& v, const ProjectionNode& n) {
  if (n.keep_whole) return v;
  if (v.is_array()) {
    json::Array out;
    for (const auto& x : v.as_array()) out.push_back(prune(x, n));
    return out;
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [key, x] : v.as_object())
      if (auto it = n.children.find(key); it != n.children.end())
        out.set(key, prune(x, it->second));
    return out;
  }
  return v;
}

const quvo::extract::Projection& projection() {
  static const quvo::extract::Projection p =
      *quvo::extract::build_projection({"a.b", "c", "d.e.f"});
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = json::parse(text);
  auto prefix = json::parse_prefix(text);
  // A whole-text value is also the first value of the text.
  if (whole && (!prefix || !(*prefix == *whole))) std::abort();
  if (prefix) {
    // The writer's text reads back as the same value.
    auto again = json::parse(json::to_text(*prefix));
    if (!again || !(*again == *prefix)) std::abort();
  }

  auto projected = quvo::extract::parse_projected(text, *projection());
  if (projected.ok() != prefix.ok()) std::abort();
  if (projected && !(*projected == prune(*prefix, *projection()))) std::abort();
  return 0;
}
