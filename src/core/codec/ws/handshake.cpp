// Request building and response checks of the opening handshake. Key and accept value use the
// TLS library's SHA-1 and random generator: it is linked anyway, and its generator is the
// cryptographically strong, per-thread one the key needs.
#include "core/codec/ws/handshake.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/codec/base64.hpp"
#include "core/codec/identity.hpp"
#include "core/text/ascii.hpp"
#include "core/text/space.hpp"
#include "core/text/utf8.hpp"

namespace quvo::codec::ws {

namespace {

// Every handshake failure here is a WebSocketFailed error whose detail is `text`.
Unexpected<ClientError> ws_error(std::string text) { return fail(ErrorKind::WebSocketFailed, std::move(text)); }

// Appends "name: value\r\n", refusing a value that could end the header early.
Result<void> append_header(std::string& request, std::string_view name, std::string_view value) {
  // A CR or LF inside a value would end this header line early, so the rest of the value would
  // read as a header of its own or end the block. Such a value is refused with the header's name.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return ws_error("header " + std::string(name) + " contains a line break");
  request.append(name).append(": ").append(value).append("\r\n");
  return {};
}

}  // namespace

// Only the scheme decides `tls`: wss and https set it, ws and http leave it false, and any other
// scheme fails before the resource is built.
Result<Upgrade> upgrade_for(const Url& url) {
  Upgrade upgrade;
  if (url.scheme == "wss" || url.scheme == "https") {
    upgrade.tls = true;
  } else if (url.scheme != "ws" && url.scheme != "http") {
    return ws_error("unsupported URL scheme: " + url.scheme);
  }
  // The request line needs a target, so an empty path becomes "/". With path "/s" and query "a=1"
  // the resource is "/s?a=1".
  upgrade.resource = url.path.empty() ? "/" : url.path;
  if (url.query) upgrade.resource.append("?").append(*url.query);
  return upgrade;
}

std::string host_header(std::string_view host, std::uint16_t port, bool tls) {
  // The URL parser drops a port equal to its scheme's default, so a server on its scheme's own
  // port was named without one; ws and http share theirs, as do wss and https.
  const bool implied = port == default_port(tls ? "wss" : "ws");
  // When the port equals the default, the host stands alone; any other port is joined to it by
  // join_authority.
  return join_authority(host, implied ? std::nullopt : std::optional(port));
}

Result<std::string> make_key() {
  unsigned char raw[16];
  // RAND_bytes returns 1 only when it filled the buffer. Any other result fails with
  // RandomUnavailable instead of sending a key built from unfilled bytes.
  if (RAND_bytes(raw, sizeof raw) != 1) return fail(ErrorKind::RandomUnavailable, "the handshake key");
  // The 16 raw bytes give a 24-character base64 key.
  return base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string accept_for(std::string_view key) {
  // This is the fixed GUID RFC 6455 appends to the key. The key is hashed as the base64 text that
  // was sent, not decoded.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text;
  text.reserve(key.size() + kGuid.size());
  text.append(key).append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 20-byte SHA-1 digest gives the 28-character value the response is compared with.
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> build_request(std::string_view host_header, std::string_view resource,
                                  std::string_view user_agent, std::string_view origin, std::string_view key) {
  // Header names, order and values are those a desktop browser sends from the game's page.
  std::string request;
  // The 640 bytes cover the fixed header text; the variable parts are added so that appending
  // seldom reallocates.
  request.reserve(640 + resource.size() + user_agent.size() + origin.size());
  request.append("GET ").append(resource).append(" HTTP/1.1\r\n");
  // Brands are looked up only when the user agent sends client hints. Even then the brand list may
  // be absent.
  const bool hints = sends_client_hints(user_agent);
  const auto brands = hints ? brand_list(user_agent) : std::nullopt;
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Host", host_header},
      {"Connection", "Upgrade"},
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache"},
      {"User-Agent", user_agent},
      {"Upgrade", "websocket"},
      {"Origin", origin},
      {"Sec-WebSocket-Version", "13"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"sec-ch-ua", brands ? std::string_view(*brands) : std::string_view()},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", platform_hint(user_agent)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "websocket"},
      {"Sec-Fetch-Site", "same-site"},
      {"Sec-WebSocket-Key", key},
      {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
  };
  // The array's order is the order on the wire. Without hints, every header whose name starts with
  // "sec-ch-ua" is skipped; without brands, only sec-ch-ua itself is skipped, and the mobile and
  // platform hints still go.
  for (const auto& [name, value] : headers) {
    const bool hint = name.starts_with("sec-ch-ua");
    if (hint && !hints) continue;
    if (name == "sec-ch-ua" && !brands) continue;
    // The first value with a line break aborts the whole request.
    if (auto ok = append_header(request, name, value); !ok) return fail(std::move(ok).error());
  }
  // The empty line ends the header block.
  request.append("\r\n");
  return request;
}

Result<std::optional<std::size_t>> response_end(std::string_view buffered) {
  static constexpr std::string_view kBlank = "\r\n\r\n";
  std::size_t at;
  // Short buffers use a plain find; longer ones use a Boyer-Moore-Horspool search. Both give the
  // same offset.
  if (buffered.size() < 64) {
    at = buffered.find(kBlank);
  } else {
    const auto it = std::search(buffered.begin(), buffered.end(),
                                std::boyer_moore_horspool_searcher(kBlank.begin(), kBlank.end()));
    at = it == buffered.end() ? std::string_view::npos : static_cast<std::size_t>(it - buffered.begin());
  }
  // The length includes the four blank-line bytes, so anything after them (frame bytes already
  // read) stays outside the head. A blank line found at offset 36 gives 40.
  if (at != std::string_view::npos) return std::optional<std::size_t>(at + kBlank.size());
  // The limit applies only while no blank line has been found. Under it, no value means more bytes
  // must be read.
  if (buffered.size() > kResponseLimit) return ws_error("handshake response is too large");
  return std::optional<std::size_t>();
}

Result<DeflateMode> check_response(std::string_view head, std::string_view key) {
  // UTF-8 is checked over the whole head first, so it is the first error reported.
  if (!text::valid_utf8(head)) return ws_error("handshake response is not UTF-8");
  std::string_view rest = head;
  // Each call returns the text up to the next CRLF and moves past it. A last line without CRLF is
  // returned whole and empties `rest`.
  auto next_line = [&rest]() {
    const auto at = rest.find("\r\n");
    std::string_view line = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 2);
    return line;
  };
  const std::string_view status_line = next_line();
  std::string_view status = status_line;
  // The status is the second space-separated token ("HTTP/1.1 101 Switching Protocols" gives
  // "101"). A line without a space is taken whole, and only its "101" prefix is checked.
  if (const auto sp = status_line.find(' '); sp != std::string_view::npos) {
    status = status_line.substr(sp + 1);
    status = status.substr(0, status.find(' '));
  }
  if (!status.starts_with("101")) return ws_error("HTTP error: " + std::string(status));

  std::optional<std::string_view> upgrade, accept;
  std::string extensions;
  bool any_extension = false;
  while (!rest.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    // Lines without a colon, or with an empty name after trimming, are skipped rather than
    // refused.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::trim_white_space(line.substr(0, colon));
    const std::string_view value = text::trim_white_space(line.substr(colon + 1));
    if (name.empty()) continue;
    // Names match case-insensitively, and a repeated Upgrade or Accept keeps its last value. Every
    // Sec-WebSocket-Extensions header is joined with ", ", so negotiate_deflate sees one list.
    if (text::iequals_ascii(name, "upgrade")) {
      upgrade = value;
    } else if (text::iequals_ascii(name, "sec-websocket-accept")) {
      accept = value;
    } else if (text::iequals_ascii(name, "sec-websocket-extensions")) {
      if (any_extension) extensions.append(", ");
      extensions.append(value);
      any_extension = true;
    }
  }
  if (!upgrade || !text::iequals_ascii(*upgrade, "websocket"))
    return ws_error("handshake response has no 'Upgrade: websocket'");
  // The accept value must equal the computed one exactly, case included.
  if (!accept || *accept != accept_for(key)) return ws_error("handshake response has a wrong Sec-WebSocket-Accept");
  // Without any extensions header, negotiate_deflate receives an empty string.
  return negotiate_deflate(extensions);
}

}  // namespace quvo::codec::ws
