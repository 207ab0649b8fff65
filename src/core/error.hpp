// The client's closed set of error kinds and the error value carried through the core.
// Errors are values here: nothing in the core throws across a coroutine or a thread. The kinds
// are listed once, in core/error_kinds.inc, with the exception each becomes in the binding;
// the core takes only their names and texts from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvo {

enum class ErrorKind : std::uint8_t {
#define QUVO_ERROR_KIND(name, text, raised_as, family) name,
#include "core/error_kinds.inc"
#undef QUVO_ERROR_KIND
};

inline constexpr int kErrorKindCount = 0
#define QUVO_ERROR_KIND(name, text, raised_as, family) +1
#include "core/error_kinds.inc"
#undef QUVO_ERROR_KIND
    ;

// The message template of a kind, with "{}" where the detail goes (if anywhere).
std::string_view error_template(ErrorKind kind) noexcept;
// The kind's name as written in the enum ("UrlNoHost"): what a binding shows scripts.
std::string_view error_kind_name(ErrorKind kind) noexcept;

struct ClientError {
  ErrorKind kind;
  std::string detail;

  // The display text: the kind's template with the detail filled in.
  std::string message() const;

  bool operator==(const ClientError&) const = default;
};

inline ClientError make_error(ErrorKind kind, std::string detail = {}) {
  return ClientError{kind, std::move(detail)};
}

}  // namespace quvo
