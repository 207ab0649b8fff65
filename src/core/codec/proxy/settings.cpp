// The proxy text rules. A password is written as the proxy expects it and may hold "/", "?",
// "#" or "\", where a URL parser ends the authority: it would cut the password in two, take its
// tail for host and port, and quote it in its complaint. So the user-info is read from the text
// as written, up to the text's last "@", and the URL parser sees the rest with a stand-in
// user-info (its verdicts on host and port stay those of a URL with credentials).
#include "core/codec/proxy/settings.hpp"

#include <charconv>

#include "core/codec/url.hpp"
#include "core/text/ascii.hpp"
#include "core/text/space.hpp"

namespace quvo::codec::proxy {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s)
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool proxy_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h";
}

// Where the parts of a proxy text stand in it.
struct Layout {
  bool scheme = false;         // the text starts with a scheme and "://"
  bool special = true;         // that scheme (http when none) ends the authority at "\" too
  std::size_t authority = 0;   // after "scheme://" and, for http and https, further slashes
  std::size_t host = 0;        // after the user-info's "@", else `authority`
  std::optional<std::size_t> at;     // the "@" that ends the user-info: the text's last one
  std::optional<std::size_t> colon;  // the user-info's first ":", before the password
};

// How parse_proxy reads `text`: from "scheme://" when it starts with one, else as an authority
// from its start. With `proxy_schemes_only`, a scheme other than the five a proxy may have is
// read as the start of a user-info instead ("user://pw@host" may be a user and a password
// written without a scheme), so that the password is found under either reading.
Layout layout_of(std::string_view text, bool proxy_schemes_only = false) {
  Layout l;
  if (const auto sep = text.find("://"); sep != npos && is_scheme(text.substr(0, sep))) {
    const std::string scheme = text::ascii_lower(text.substr(0, sep));
    if (!proxy_schemes_only || proxy_scheme(scheme)) {
      l.scheme = true;
      l.special = special_scheme(scheme);
      l.authority = sep + 3;
      if (l.special)
        while (l.authority < text.size() && (text[l.authority] == '/' || text[l.authority] == '\\')) ++l.authority;
    }
  }
  l.host = l.authority;
  const auto at = text.rfind('@');
  if (at == npos || at < l.authority) return l;
  l.at = at;
  l.host = at + 1;
  if (const auto colon = text.find(':', l.authority); colon < at) l.colon = colon;
  return l;
}

// The port as written after the host, or empty.
std::string_view written_port(std::string_view text, const Layout& l) {
  std::size_t end = l.host;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
         !(l.special && text[end] == '\\'))
    ++end;
  const Authority parts = split_authority(text.substr(l.host, end - l.host));
  return parts.port ? *parts.port : std::string_view();
}

std::uint16_t default_proxy_port(std::string_view scheme) {
  if (scheme == "http") return 8080;
  if (scheme == "https") return 443;
  return 1080;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text) {
  const Layout l = layout_of(text, /*proxy_schemes_only=*/true);
  if (!l.colon || *l.colon + 1 == *l.at) return std::nullopt;
  return std::pair(*l.colon + 1, *l.at - *l.colon - 1);
}

std::string redact_password(std::string_view text) {
  const auto span = password_span(text);
  if (!span) return std::string(text);
  std::string out(text.substr(0, span->first));
  out.append("***").append(text.substr(span->first + span->second));
  return out;
}

Result<std::optional<Settings>> parse_proxy(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::optional<Settings>();
  // Without "://" the text names an HTTP proxy; so does text whose "://" follows no scheme but
  // comes before the user-info's "@", where it can only belong to the password.
  const auto sep = text.find("://");
  const bool schemeless =
      sep == npos || (!layout_of(text).scheme && text.find('@', sep) != npos);
  const std::string full = schemeless ? "http://" + std::string(text) : std::string(text);
  const Layout l = layout_of(full);
  std::string for_parser = full;
  if (l.scheme && l.at) for_parser = full.substr(0, l.authority) + "u@" + full.substr(l.host);
  auto url = parse_url(for_parser);
  if (!url) return fail(ErrorKind::InvalidProxy, redact_password(text) + ": " + url.error().detail);
  if (!url->host || url->host->empty())
    return fail(ErrorKind::InvalidProxy, "proxy has no host: " + redact_password(text));
  const std::string& scheme = url->scheme;
  if (!proxy_scheme(scheme)) return fail(ErrorKind::UnsupportedProxyScheme, scheme);

  Settings s;
  s.scheme = scheme;
  s.host = std::string(url->host_for_connect());
  if (url->port) {
    s.port = *url->port;
  } else if (auto written = written_port(full, l); !written.empty()) {
    // The parser drops a port equal to the scheme's default, but 80 written for an HTTP
    // proxy means 80, not 8080. The parser has accepted the text, so these are digits.
    std::from_chars(written.data(), written.data() + written.size(), s.port);
  } else {
    s.port = default_proxy_port(scheme);
  }
  if (l.at) {
    const std::string_view info = std::string_view(full).substr(l.authority, *l.at - l.authority);
    const std::string_view name = l.colon ? info.substr(0, *l.colon - l.authority) : info;
    if (!name.empty()) s.credentials.username = std::string(name);
    if (l.colon && *l.colon + 1 < *l.at) s.credentials.password = std::string(info.substr(*l.colon + 1 - l.authority));
  }
  return std::optional<Settings>(std::move(s));
}

}  // namespace quvo::codec::proxy
