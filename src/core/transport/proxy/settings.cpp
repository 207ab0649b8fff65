// The proxy text rules. The URL parser gives scheme, host and credentials; the text as written
// is read again only for two things the parser's result no longer shows: where the password
// stands (to hide it) and a port equal to the scheme's default.
#include "core/transport/proxy/settings.hpp"

#include <charconv>

#include "core/text/ascii.hpp"
#include "core/transport/url.hpp"

namespace quvo::transport::proxy {
namespace {

// The parts of the authority as they stand in the text (empty views where absent).
struct Written {
  std::size_t password_at = 0;
  std::string_view password;
  std::string_view port;
};

Written read_written(std::string_view text) {
  Written w;
  std::size_t start = 0;
  bool special = true;  // no scheme: an HTTP proxy
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    special = special_scheme(text::ascii_lower(text.substr(0, sep)));
    start = sep + 3;
  }
  if (special)
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  std::size_t end = start;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
         !(special && text[end] == '\\'))
    ++end;
  const Authority parts = split_authority(text.substr(start, end - start));
  if (parts.password) {
    w.password_at = static_cast<std::size_t>(parts.password->data() - text.data());
    w.password = *parts.password;
  }
  if (parts.port) w.port = *parts.port;
  return w;
}

std::uint16_t default_proxy_port(std::string_view scheme) {
  if (scheme == "http") return 8080;
  if (scheme == "https") return 443;
  return 1080;
}

}  // namespace

std::string redact_password(std::string_view text) {
  Written w = read_written(text);
  if (w.password.empty()) return std::string(text);
  std::string out(text.substr(0, w.password_at));
  out.append("***").append(text.substr(w.password_at + w.password.size()));
  return out;
}

Result<Settings> parse_proxy(std::string_view text) {
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto url = parse_url(full);
  if (!url) return fail(ErrorKind::InvalidProxy, redact_password(text) + ": " + url.error().detail);
  if (!url->host || url->host->empty())
    return fail(ErrorKind::InvalidProxy, "proxy has no host: " + redact_password(text));
  const std::string& scheme = url->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks" && scheme != "socks5" && scheme != "socks5h")
    return fail(ErrorKind::UnsupportedProxyScheme, scheme);

  Settings s;
  s.scheme = scheme;
  s.host = std::string(url->host_for_connect());
  if (url->port) {
    s.port = *url->port;
  } else if (auto written = read_written(text).port; !written.empty()) {
    // The parser drops a port equal to the scheme's default, but 80 written for an HTTP
    // proxy means 80, not 8080. The parser has accepted the text, so these are digits.
    std::from_chars(written.data(), written.data() + written.size(), s.port);
  } else {
    s.port = default_proxy_port(scheme);
  }
  if (!url->username.empty()) s.credentials.username = url->username;
  s.credentials.password = url->password;
  return s;
}

}  // namespace quvo::transport::proxy
