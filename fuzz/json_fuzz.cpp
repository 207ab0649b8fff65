// libFuzzer target for the JSON reader and the projected parse: no crash, no overflow, and
// the projected parse agrees with a full parse pruned afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/extract/projection.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "extract/prune_reference.hpp"

namespace {

using quvo::extract::ProjectionNode;
namespace json = quvo::json;

using quvo::extract::testing::prune;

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
