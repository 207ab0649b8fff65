// A small URL parser of the browser (WHATWG) kind, covering what connecting needs: scheme,
// user-info as written, host, explicit port (a scheme's default port counts as none), path,
// query and fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quvo::codec {

struct Url {
  std::string scheme;  // lower-cased, without ":"
  std::string username;                 // percent-encoded form, never decoded
  std::optional<std::string> password;  // likewise
  // Serialised host: a domain lower-cased, an IPv4 address dotted, an IPv6 address in
  // brackets, a non-special scheme's host as written. Absent when the URL has no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
  std::string path;                   // "/" at least for special schemes
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  bool special() const noexcept;
  // The host as a resolver takes it: an IPv6 address without its brackets.
  std::string_view host_for_connect() const noexcept;
};

// An authority's parts as written: the user-info before its last "@" (the password after the
// user-info's first ":"), and the port after the first ":" outside IPv6 brackets.
struct Authority {
  std::optional<std::string_view> username;  // absent without "@"
  std::optional<std::string_view> password;
  std::string_view host;
  std::optional<std::string_view> port;
};
Authority split_authority(std::string_view authority) noexcept;

// An authority as a request line or a Host header writes it: the host (an IPv6 address, which
// a resolver takes bare, goes back into brackets), then ":" and the port when there is one.
std::string join_authority(std::string_view host, std::optional<std::uint16_t> port);

// Whether a lower-cased scheme follows the special rules (http, https, ws, wss, ftp, file).
bool special_scheme(std::string_view scheme) noexcept;

// The default port of the schemes that have one (ws/http 80, wss/https 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// `text` with the password of a URL's user-info (after "scheme://", before the authority's
// last "@") replaced by "***", for texts shown to people. Texts without one come back as given.
std::string redact_url_password(std::string_view text);

// Errors: UrlParse with the parser's reason, such as "relative URL without a base" or
// "invalid port number".
Result<Url> parse_url(std::string_view text);

}  // namespace quvo::codec
