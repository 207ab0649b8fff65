/*
 * Turns an ErrorKind into its template and its name through two tables built from the same X-macro
 * list as the enum, so a kind's value indexes both. The static_assert keeps each table at one
 * entry per kind. ClientError::message fills the template with the detail.
 */
#include "core/error.hpp"

#include <iterator>

namespace quvo {
namespace {

constexpr std::string_view kTemplates[] = {
#define QUVO_ERROR_KIND(name, text, raised_as, family) text,
#include "core/error_kinds.inc"
#undef QUVO_ERROR_KIND
};

constexpr std::string_view kNames[] = {
#define QUVO_ERROR_KIND(name, text, raised_as, family) #name,
#include "core/error_kinds.inc"
#undef QUVO_ERROR_KIND
};
static_assert(std::size(kTemplates) == kErrorKindCount && std::size(kNames) == kErrorKindCount);

}  // namespace

std::string_view error_template(ErrorKind kind) noexcept {
  return kTemplates[static_cast<std::size_t>(kind)];
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  return kNames[static_cast<std::size_t>(kind)];
}

std::string ClientError::message() const {
  std::string_view tpl = error_template(kind);
  // Only the first "{}" is replaced. A template without one ignores the detail; "bad {}" with
  // detail "x" gives "bad x".
  auto at = tpl.find("{}");
  if (at == std::string_view::npos) return std::string(tpl);
  std::string out;
  out.reserve(tpl.size() + detail.size());
  out.append(tpl.substr(0, at)).append(detail).append(tpl.substr(at + 2));
  return out;
}

}  // namespace quvo
