// The URL parser: the browser rules for special schemes (http, https, ws, wss, ftp, file) and
// opaque hosts for every other scheme. International domain names are not mapped.
#include "core/codec/url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "core/text/ascii.hpp"

namespace quvo::codec {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Controls, DEL and every byte above 0x7E; every encode set encodes these.
bool c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7E; }

enum class EncodeSet { Userinfo, Path, Query, SpecialQuery, Fragment, Opaque };

// Each set adds its own ASCII characters to that common base; Opaque adds none.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c0_or_high(c)) return true;
  switch (set) {
    case EncodeSet::Opaque:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// An encoded byte is written as "%" and two upper-case hex digits: a space becomes "%20", byte
// 0xE9 becomes "%E9".
void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// Returns -1 for a non-hex character so a caller can test both digits of an escape at once.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = text::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" not followed by two hex digits is kept as written, so "%zz" passes through unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Characters no host may hold; a bracketed IPv6 host is handled before this test is used.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are tested after percent-decoding and also reject the other controls, DEL and "%": an
// input "%25" decodes to "%" and is refused.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, 0x-prefixed hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" is read as 31 and "010" as 8; a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix counts as zero: "0x" gives 0.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) return v;  // far beyond any valid part; stop growing
  }
  return v;
}

// Always at least one part: "" gives one empty part, "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A single trailing dot is ignored, so "1.2.3.4." counts; "example.com" does not, "foo.0x10" does.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // After a trailing dot is dropped, at most four parts are allowed.
  if (parts.size() > 4) return fail(ErrorKind::UrlParse, "invalid IPv4 address");
  std::array<std::uint64_t, 4> nums{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return fail(ErrorKind::UrlParse, "invalid IPv4 address");
    nums[i] = *n;
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (nums[i] > 255) return fail(ErrorKind::UrlParse, "invalid IPv4 address");
  // The last part fills the bytes the others leave: with four parts it must be below 256, with one
  // part below 2^32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - parts.size()));
  if (nums[parts.size() - 1] >= limit) return fail(ErrorKind::UrlParse, "invalid IPv4 address");
  std::uint64_t addr = nums[parts.size() - 1];
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

Result<std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return fail(ErrorKind::UrlParse, "invalid IPv6 address");
    std::string inner(in.substr(1, in.size() - 2));
    // Zone identifiers such as "%eth0" are refused before the address is parsed.
    if (inner.find('%') != std::string::npos) return fail(ErrorKind::UrlParse, "invalid IPv6 address");
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return fail(ErrorKind::UrlParse, "invalid IPv6 address");
    // The text is normalised by the address library, so "[0:0::1]" becomes "[::1]".
    return "[" + addr.to_string() + "]";
  }
  // Other schemes keep an opaque host: forbidden characters fail, remaining controls and high
  // bytes are percent-encoded, and case is kept.
  if (!special) {
    for (char c : in)
      if (forbidden_host(static_cast<unsigned char>(c)))
        return fail(ErrorKind::UrlParse, "invalid domain character");
    std::string out;
    append_encoded(out, in, EncodeSet::Opaque);
    return out;
  }
  // Special hosts are decoded, checked and lower-cased: "EX%41mple.COM" becomes "example.com". A
  // byte at or above 0x80 fails, since no international mapping is done.
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return fail(ErrorKind::UrlParse, "invalid international domain name");
    if (forbidden_domain(u)) return fail(ErrorKind::UrlParse, "invalid domain character");
    c = text::ascii_lower(c);
  }
  if (domain.empty()) return fail(ErrorKind::UrlParse, "empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Dot segments may be written percent-encoded.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  // Lengths 2 to 6 cover ".." up to "%2e%2e"; lower-casing lets "%2E" match too.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l.push_back(text::ascii_lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits into segments, drops "." and resolves ".." (special schemes also take "\" as "/").
std::string build_path(std::string_view in, bool special) {
  std::vector<std::string> segs;
  std::size_t start = 0;
  // Special schemes treat a leading "\" as "/".
  bool leading = !in.empty() && (in[0] == '/' || (special && in[0] == '\\'));
  if (leading) start = 1;
  if (!special && !leading) {  // a path without a leading slash stays opaque
    std::string out;
    append_encoded(out, in, EncodeSet::Opaque);
    return out;
  }
  for (;;) {
    std::size_t end = start;
    while (end < in.size() && !(in[end] == '/' || (special && in[end] == '\\'))) ++end;
    std::string_view seg = in.substr(start, end - start);
    bool last = end >= in.size();
    // ".." removes the previous segment (nothing at the root); as the last segment it leaves an
    // empty one so the path keeps its final "/": "/a/b/.." gives "/a/".
    if (double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      std::string enc;
      append_encoded(enc, seg, EncodeSet::Path);
      segs.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segs) out.append("/").append(s);
  if (out.empty() && (special || leading)) out = "/";
  return out;
}

}  // namespace

bool special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool Url::special() const noexcept { return special_scheme(scheme); }

// The brackets of an IPv6 host are removed for resolvers: "[::1]" gives "::1"; no host gives an
// empty view.
std::string_view Url::host_for_connect() const noexcept {
  if (!host) return {};
  std::string_view h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

Authority split_authority(std::string_view authority) noexcept {
  Authority parts;
  // The last "@" ends the user-info, so an "@" inside a password stays in it; the user-info's
  // first ":" separates username from password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = info.find(':');
    parts.username = info.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = info.substr(colon + 1);
  }
  bool in_brackets = false;
  // The port starts at the first ":" outside brackets, so "[::1]:8080" splits into "[::1]" and
  // "8080".
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      parts.port = authority.substr(k + 1);
      authority = authority.substr(0, k);
      break;
    }
  }
  parts.host = authority;
  return parts;
}

std::string join_authority(std::string_view host, std::optional<std::uint16_t> port) {
  std::string out;
  out.reserve(host.size() + 8);
  // No other host holds a ":": a domain or an opaque host may not, an IPv4 address cannot.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  // A given port is always written, even the scheme's usual one: "::1" with 443 gives "[::1]:443".
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

// Schemes with no entry, file and every non-special one, have no default.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Surrounding controls and spaces are ignored, tabs and line breaks removed anywhere.
std::string without_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  return input;
}

// The scheme (lower-cased into `url`) and what follows its ":".
Result<std::string_view> take_scheme(std::string_view input, Url& url) {
  // A text not starting with a letter, and one whose scheme characters are not followed by ":",
  // fail with the same message, as there is no base to resolve against.
  if (input.empty() || !is_alpha(input[0])) return fail(ErrorKind::UrlParse, "relative URL without a base");
  std::size_t i = 0;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return fail(ErrorKind::UrlParse, "relative URL without a base");
  // The scheme is stored lower-cased: "HTTPS:" gives "https".
  for (char c : input.substr(0, i)) url.scheme.push_back(text::ascii_lower(c));
  return input.substr(i + 1);
}

// Digits up to 65535; a scheme's default port counts as none.
Result<void> take_port(std::string_view port_text, Url& url) {
  // An empty port after ":" is allowed and means none.
  if (port_text.empty()) return {};
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return fail(ErrorKind::UrlParse, "invalid port number");
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit so a long digit string cannot overflow: "65536" fails on its last
    // digit.
    if (port > 65535) return fail(ErrorKind::UrlParse, "invalid port number");
  }
  if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
  return {};
}

// "user:password@host:port", the user-info kept as written (percent-encoded).
Result<void> take_authority(std::string_view authority, bool special, Url& url) {
  const Authority parts = split_authority(authority);
  if (parts.username) {
    append_encoded(url.username, *parts.username, EncodeSet::Userinfo);
    if (parts.password) {
      std::string pw;
      append_encoded(pw, *parts.password, EncodeSet::Userinfo);
      // An empty password, as in "user:@h", is recorded as none.
      if (!pw.empty()) url.password = std::move(pw);
    }
    // A user-info followed by nothing, as in "user@", fails even for non-special schemes.
    if (parts.host.empty() && !parts.port) return fail(ErrorKind::UrlParse, "empty host");
  }
  const std::string_view host_text = parts.host;
  if (parts.port) {
    // A port without a host, as in ":8080", fails.
    if (host_text.empty()) return fail(ErrorKind::UrlParse, "empty host");
    auto port = take_port(*parts.port, url);
    if (!port) return port;
  }
  if (host_text.empty()) {
    // Special schemes other than file need a host; the others get an empty one.
    if (special && url.scheme != "file") return fail(ErrorKind::UrlParse, "empty host");
    url.host = std::string();
    return {};
  }
  auto host = parse_host(host_text, special);
  if (!host) return fail(std::move(host).error());
  url.host = std::move(*host);
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const std::string input = without_controls(text);
  Url url;
  auto after_scheme = take_scheme(input, url);
  if (!after_scheme) return fail(std::move(after_scheme).error());
  std::string_view rest = *after_scheme;
  const bool special = url.special();
  // A backslash counts as a slash only for special schemes.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query first: neither can hold the other's delimiter before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // A bare "#" gives an empty fragment, which differs from none; the query below works the same
    // way.
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    auto authority = take_authority(rest.substr(0, end), special, url);
    if (!authority) return fail(std::move(authority).error());
    rest = rest.substr(end);
  }
  url.path = build_path(rest, special);
  return url;
}

std::string redact_url_password(std::string_view text) {
  // Works on the text as written, without parsing it, so it also serves texts the parser refuses.
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const std::size_t start = sep + 3;
  // npos is the largest size, so min gives the text's end when no "/", "?" or "#" follows.
  const std::size_t end = std::min(text.size(), text.find_first_of("/?#", start));
  // `at` is relative to `start`, and so is `colon`; the last "@" before the path ends the
  // user-info.
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start + colon + 1)) + "***" + std::string(text.substr(start + at));
}

}  // namespace quvo::codec
