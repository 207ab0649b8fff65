// The CONNECT request and a strict reader of the proxy's response header block.
#include "core/codec/proxy/http_connect.hpp"

#include <algorithm>

#include "core/codec/base64.hpp"
#include "core/codec/url.hpp"

namespace quvo::codec::proxy {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool token_char(char c) {
  // Header name characters: the HTTP token set of letters, digits and the listed punctuation.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, space, tab and bytes above 0x7F (old servers send Latin-1).
bool text_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Only control bytes other than tab, and DEL, are rejected.
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

Parsed parse_error(std::string_view what) { return Parsed::failed("HTTP parse error: " + std::string(what)); }

// "HTTP/1.x SP code [SP reason]": the status code, or the failure.
Parsed status_of(std::string_view line, int& code) {
  // Trailing spaces are dropped first, so "HTTP/1.1 200 " reads like "HTTP/1.1 200", and "HTTP/1.1
  // " like a bare version, which reports that no code was found.
  std::string_view rest = line;
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty()) return Parsed::failed("No HTTP code was found in the response");
  if (rest.size() < 8 || rest.substr(0, 7) != "HTTP/1." || !digit(rest[7])) return parse_error("invalid HTTP version");
  rest.remove_prefix(8);
  if (rest.empty()) return Parsed::failed("No HTTP code was found in the response");
  if (rest.front() != ' ') return parse_error("invalid HTTP version");
  rest.remove_prefix(1);
  // Exactly three digits, then the end or a space: "HTTP/1.1 2000" and "HTTP/1.1 20" both fail.
  if (rest.size() < 3 || !digit(rest[0]) || !digit(rest[1]) || !digit(rest[2]) || (rest.size() > 3 && rest[3] != ' '))
    return parse_error("invalid status code");
  code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (!std::all_of(rest.begin() + 3, rest.end(), text_char)) return parse_error("invalid reason phrase");
  // Done only marks success here; the caller takes the code through `code` and ignores this size.
  return Parsed::done(0);
}

Parsed header_line(std::string_view line) {
  auto colon = line.find(':');
  // The name must be non-empty and made of token characters, so a line without ":" or one starting
  // with a space fails.
  if (colon == 0 || colon == std::string_view::npos || !std::all_of(line.begin(), line.begin() + colon, token_char))
    return parse_error("invalid header name");
  if (!std::all_of(line.begin() + colon + 1, line.end(), text_char)) return parse_error("invalid header value");
  return Parsed::done(0);
}

}  // namespace

std::string connect_request(std::string_view host, std::uint16_t port, const Credentials& credentials) {
  const std::string authority = join_authority(host, port);
  std::string req;
  req.reserve(128 + authority.size() * 2);
  // The authority is written twice, in the request line and in Host: host "::1" with port 8080
  // gives "CONNECT [::1]:8080 HTTP/1.1" and "Host: [::1]:8080".
  req.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority);
  req.append("\r\nProxy-Connection: Keep-Alive\r\n");
  if (credentials.username) {
    // A username without a password sends "user:" encoded; without a username no
    // Proxy-Authorization line is written.
    std::string pair = *credentials.username + ":" + credentials.password.value_or(std::string());
    req.append("Proxy-Authorization: Basic ").append(base64(pair)).append("\r\n");
  }
  req.append("\r\n");
  return req;
}

Parsed parse_connect_response(ByteView bytes) {
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A block that fits ends within the first kMaxResponseHeader bytes: no need to look further.
  std::string_view window = all.substr(0, kMaxResponseHeader);
  auto blank = window.find("\r\n\r\n");
  // No blank line yet: this fails only once at least kMaxResponseHeader bytes have arrived without
  // one; fewer bytes just need more.
  if (blank == std::string_view::npos) {
    if (all.size() >= kMaxResponseHeader)
      return Parsed::failed("The maximum response header length is exceeded: " + std::to_string(kMaxResponseHeader));
    return Parsed::need_more();
  }
  // The reply's length counts the blank line itself; any bytes after it are already tunnel data.
  const std::size_t size = blank + 4;
  // Keeping the first CRLF of the blank line means every line in `block` ends with CRLF, so the
  // searches below always find one.
  std::string_view block = all.substr(0, blank + 2);  // every line with its CRLF

  auto eol = block.find("\r\n");
  int code = 0;
  if (Parsed status = status_of(block.substr(0, eol), code); status.state == Parsed::State::Failed) return status;
  std::size_t headers = 0;
  for (std::size_t at = eol + 2; at < block.size();) {
    auto end = block.find("\r\n", at);
    // The count rises before the line is read, so the seventeenth header line fails even when it
    // is well formed.
    if (++headers > kMaxResponseHeaders) return parse_error("too many headers");
    if (Parsed h = header_line(block.substr(at, end - at)); h.state == Parsed::State::Failed) return h;
    at = end + 2;
  }
  // The code is judged only after every line has parsed, so a malformed reply reports the parse
  // error rather than its status.
  if (code != 200) return Parsed::failed("The HTTP code is not equal 200: " + std::to_string(code));
  return Parsed::done(size);
}

}  // namespace quvo::codec::proxy
