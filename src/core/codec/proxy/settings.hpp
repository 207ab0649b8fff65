// Proxy text to proxy settings: scheme, address, credentials as written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace quvo::codec::proxy {

struct Credentials {
  std::optional<std::string> username;  // as written (never percent-decoded); absent when empty
  std::optional<std::string> password;  // as written; absent when the text has none
};

struct Settings {
  std::string scheme;  // http, https, socks, socks5 or socks5h
  std::string host;    // as a resolver takes it (IPv6 without brackets)
  std::uint16_t port = 0;
  Credentials credentials;

  bool socks() const noexcept { return scheme != "http" && scheme != "https"; }
};

// No proxy when `text` is empty or white space. Otherwise the text, trimmed of white space,
// names an HTTP proxy when it has no "://" (also when its "://" follows no scheme and comes
// before an "@": it belongs to a password). The user-info runs to the text's last "@" and is
// taken as written, so a password may hold any character. A port written explicitly counts
// even when it is the scheme's usual one; otherwise http uses 8080, https 443 and the SOCKS
// schemes 1080. Errors: InvalidProxy ("{text}: {reason}", "proxy has no host: {text}", the
// trimmed text with its password shown as ***), UnsupportedProxyScheme (the scheme).
Result<std::optional<Settings>> parse_proxy(std::string_view text);

// Where the password of `text`'s user-info stands (offset, length); nothing when there is none.
// Read as parse_proxy reads it, except that anything before "://" other than a proxy's scheme
// is read as the start of the user-info: whatever the writer meant, no part of a password is
// ever outside the span.
std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text);

// `text` with the password of its user-info replaced by "***", for texts shown to people.
std::string redact_password(std::string_view text);

}  // namespace quvo::codec::proxy
