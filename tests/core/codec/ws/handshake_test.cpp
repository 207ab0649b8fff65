// The opening handshake as bytes: the Host header, the exact request, the key functions, where
// the response ends, and the three response checks with every error text.
#include <gtest/gtest.h>

#include <regex>

#include "core/codec/ws/handshake.hpp"

namespace {

using namespace quvo;
using namespace quvo::codec::ws;

constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// accept_for is a pure function of the key, so this fixed key must always map to this exact accept
// string; any change to the hashing or encoding inside accept_for breaks the match.
TEST(Key, AcceptValueOfTheWellKnownExample) { EXPECT_EQ(accept_for(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); }

TEST(Key, SixteenFreshRandomBytesInBase64) {
  // Two separate calls, so the test can tell a fresh key from a fixed or reused one.
  auto a = make_key(), b = make_key();
  // Both results are checked before they are dereferenced below; a failed make_key stops the test
  // here.
  ASSERT_TRUE(a && b);
  // Sixteen bytes make five full 3-byte groups (20 characters) plus one leftover byte, which gives
  // 2 characters and "==" padding: 22 characters then "==", 24 in all.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9+/]{22}==")));
  // Two keys being equal would mean the bytes are not fresh on each call.
  EXPECT_NE(*a, *b);
}

// One row of the Host header table: the URL's host and port, whether the scheme uses TLS, and the
// exact header value expected.
struct HostCase {
  const char* host;
  std::uint16_t port;
  bool tls;
  const char* expected;
};

class HostHeaders : public ::testing::TestWithParam<HostCase> {};

// Each row runs host_header once and compares the whole string, brackets and colon included.
TEST_P(HostHeaders, PortOnlyWhereTheUrlNamedOne) {
  const auto& c = GetParam();
  EXPECT_EQ(host_header(c.host, c.port, c.tls), c.expected);
}

// The port is dropped only when it is the scheme's default (80 without TLS, 443 with TLS); the
// other scheme's default port is kept. An IPv6 literal such as "::1" is bracketed whether or not a
// port follows, so "[::1]" and "[::1]:9000".
INSTANTIATE_TEST_SUITE_P(
    Servers, HostHeaders,
    ::testing::Values(HostCase{"game.example", 80, false, "game.example"},
                      HostCase{"game.example", 443, true, "game.example"},
                      HostCase{"game.example", 443, false, "game.example:443"},
                      HostCase{"game.example", 80, true, "game.example:80"},
                      HostCase{"game.example", 8080, false, "game.example:8080"},
                      HostCase{"127.0.0.1", 9000, true, "127.0.0.1:9000"},
                      HostCase{"::1", 9000, true, "[::1]:9000"},
                      HostCase{"::1", 443, true, "[::1]"}));

// Host and resource of a server on a port of its own, with a query.
constexpr const char* kHost = "game.example:8080";
// The query stays part of the resource and goes into the request line unchanged.
constexpr const char* kResource = "/socket?x=1";

// A Chrome User-Agent gets the full browser header set, and the comparison is on the whole byte
// string, so the order, spelling and case of every header count, as does the final blank line.
TEST(Request, ChromeSendsEveryHeaderInOrder) {
  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
  // Arguments are the Host value, the resource, the User-Agent, the Origin and the
  // Sec-WebSocket-Key, in that order.
  auto r = build_request(kHost, kResource, ua, "https://play.example", kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "GET /socket?x=1 HTTP/1.1\r\n"
            "Host: game.example:8080\r\n"
            "Connection: Upgrade\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-cache\r\n"
            "User-Agent: " + ua + "\r\n"
            "Upgrade: websocket\r\n"
            "Origin: https://play.example\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Accept-Encoding: gzip, deflate, br\r\n"
            "Accept-Language: en-US,en;q=0.9\r\n"
            "sec-ch-ua: \"Not A(Brand\";v=\"99\", \"Google Chrome\";v=\"120\", \"Chromium\";v=\"120\"\r\n"
            "sec-ch-ua-mobile: ?0\r\n"
            "sec-ch-ua-platform: \"Windows\"\r\n"
            "Sec-Fetch-Dest: empty\r\n"
            "Sec-Fetch-Mode: websocket\r\n"
            "Sec-Fetch-Site: same-site\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
            "\r\n");
}

// The client-hint headers depend on the User-Agent text, not on a flag.
TEST(Request, ClientHintsFollowTheBrowser) {
  auto firefox = build_request(kHost, kResource,
                               "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "o", kKey);
  ASSERT_TRUE(firefox);
  // Searching for the bare prefix "sec-ch-ua" rules out all three hint headers for Firefox.
  EXPECT_EQ(firefox->find("sec-ch-ua"), std::string::npos);

  // A User-Agent that names no browser: the search includes the colon, so it rules out only the
  // brand-list header.
  auto plain = build_request(kHost, kResource, "QUVO-Kest/0.1", "o", kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("sec-ch-ua:"), std::string::npos);
  // The mobile and platform hints still appear for this User-Agent, right after Accept-Language
  // and in the same order as for Chrome, with nothing between them.
  EXPECT_NE(plain->find("Origin: o\r\nSec-WebSocket-Version: 13\r\nAccept-Encoding: gzip, deflate, br\r\n"
                        "Accept-Language: en-US,en;q=0.9\r\nsec-ch-ua-mobile: ?0\r\n"
                        "sec-ch-ua-platform: \"Windows\"\r\nSec-Fetch-Dest: empty\r\n"),
            std::string::npos);
}

// A CR or LF in a value could end the header early and start a new one, so build_request refuses
// it rather than sending it.
TEST(Request, LineBreaksInValuesAreRefused) {
  auto ua = build_request(kHost, kResource, "evil\r\nX-Injected: 1", "o", kKey);
  ASSERT_FALSE(ua);
  // The refusal is a WebSocketFailed error, and its text names the header that held the break.
  EXPECT_EQ(ua.error().kind, ErrorKind::WebSocketFailed);
  EXPECT_EQ(ua.error().message(), "websocket error: header User-Agent contains a line break");
  auto origin = build_request(kHost, kResource, "ua", "https://o\n", kKey);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(), "websocket error: header Origin contains a line break");
  // A lone CR with no LF is refused as well, so the check is on each character and not on the CRLF
  // pair.
  auto cr = build_request(kHost, kResource, "a\rb", "o", kKey);
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().message(), "websocket error: header User-Agent contains a line break");
}

// ---- where the response ends ----

std::string describe(const Result<std::optional<std::size_t>>& r) {
  // Errors are turned into their full text, so a test can compare an error and a success with one
  // string.
  if (!r) return r.error().message();
  // A found end shows as its offset; an empty optional means the blank line has not arrived yet.
  return *r ? "ends at " + std::to_string(**r) : "need more";
}

// Builds a complete head of exactly `total` bytes. The fixed prefix is 20 bytes and the end is 4,
// so the filler is total minus 24 'p' characters; total must be at least 24.
std::string padded_head(std::size_t total) {
  std::string head = "HTTP/1.1 101 OK\r\nX: ";
  head.append(total - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

// response_end returns the offset just past the blank line, or nothing while the blank line is
// missing, or an error once too much has come without one.
TEST(ResponseEnd, LimitsAndWhereTheBlankLineIs) {
  EXPECT_EQ(describe(response_end("")), "need more");
  // The first three bytes of the terminator are not enough; it waits for the final LF.
  EXPECT_EQ(describe(response_end("HTTP/1.1 101\r\n\r")), "need more");
  // "HTTP/1.1 101" is 12 bytes and CRLF CRLF adds 4, so the head ends at 16, and the frame bytes
  // after it are left for the receiver.
  EXPECT_EQ(describe(response_end("HTTP/1.1 101\r\n\r\nframes")), "ends at 16");
  // A head of exactly 16384 bytes, terminator included, is still accepted.
  EXPECT_EQ(describe(response_end(padded_head(16384))), "ends at 16384");
  // 16384 bytes with no blank line still wait for more; one byte more, as in the next line, is
  // refused as too large.
  EXPECT_EQ(describe(response_end(std::string(16384, 'x'))), "need more");
  EXPECT_EQ(describe(response_end(std::string(16385, 'x'))), "websocket error: handshake response is too large");
  // All of one read is searched: a blank line past the limit still counts.
  EXPECT_EQ(describe(response_end(padded_head(17000) + std::string(3000, 'f'))), "ends at 17000");
}

// Every prefix of one response is checked, from empty to whole, so a terminator that is only
// partly read can never be reported as the end.
TEST(ResponseEnd, EveryPrefixOfASmallResponse) {
  // The two frame bytes are built with an explicit length because the second is a NUL, which would
  // cut a plain literal short.
  const std::string response =
      std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n") + std::string("\x81\x00", 2);
  for (std::size_t k = 0; k <= response.size(); ++k) {
    const std::string got = describe(response_end(std::string_view(response).substr(0, k)));
    // The head is 34 + 20 + 2 = 56 bytes, so every k below 56 needs more and every k from 56 to 58
    // ends at 56, with the frame bytes left unread.
    EXPECT_EQ(got, k < response.size() - 2 ? "need more" : "ends at " + std::to_string(response.size() - 2)) << k;
  }
}

// ---- the three checks ----

struct ResponseCase {
  std::string head;  // "{accept}" stands for the right accept value
  // Either the DeflateMode name as describe writes it, or the full error text.
  std::string expected;
};

// Only the first "{accept}" (8 characters) is replaced, with the value that matches kKey; a head
// without it is left unchanged and so has no right accept value.
std::string fill(std::string head) {
  const auto at = head.find("{accept}");
  if (at != std::string::npos) head.replace(at, 8, accept_for(kKey));
  return head;
}

std::string describe(const Result<DeflateMode>& r) {
  if (!r) return r.error().message();
  switch (*r) {
    case DeflateMode::None: return "none";
    case DeflateMode::KeepContext: return "keep context";
    case DeflateMode::ResetPerMessage: return "reset per message";
  }
  // Reached only if the result holds a value outside the three listed modes.
  return "?";
}

class ResponseChecks : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseChecks, ModeOrError) {
  // Every head is checked against the same key that fill used, so "{accept}" is always the right
  // value.
  auto r = check_response(fill(GetParam().head), kKey);
  EXPECT_EQ(describe(r), GetParam().expected);
  // Whatever the check that fails, the kind is WebSocketFailed.
  if (!r) EXPECT_EQ(r.error().kind, ErrorKind::WebSocketFailed);
}

// The rows show that names are matched without regard to case, and so are the Upgrade values;
// spaces and tabs around names and values are trimmed; lines with no colon or an empty name are
// skipped; and the status token is taken after the first space, or is the whole line when there is
// none, and passes when it begins with "101". The last Upgrade or Sec-WebSocket-Accept header
// decides, a later extensions header can set the mode, the accept value is compared with case, the
// status is checked before Upgrade and Upgrade before accept, and any byte that is not UTF-8 fails
// the head.
INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseChecks,
    ::testing::Values(
        ResponseCase{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\n\r\n",
                     "none"},
        ResponseCase{"HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nsec-websocket-accept: {accept}\r\n\r\n", "none"},
        ResponseCase{"HTTP/1.1 101\r\n  UPGRADE \t:  websocket  \r\nSec-WebSocket-Accept:{accept}\r\n\r\n", "none"},
        ResponseCase{"101\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", "none"},
        ResponseCase{"HTTP/1.1 1011 Odd\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", "none"},
        ResponseCase{"HTTP/1.1 101 OK\r\nno colon here\r\n: empty name\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
                     "keep context"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n"
                     "Sec-WebSocket-Extensions: foo\r\nSec-WebSocket-Extensions: permessage-deflate; "
                     "server_no_context_takeover\r\n\r\n",
                     "reset per message"},
        ResponseCase{"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "websocket error: HTTP error: 200"},
        ResponseCase{"HTTP/1.1 404 Not Found\r\n\r\n", "websocket error: HTTP error: 404"},
        ResponseCase{"HTTP/1.1  101 x\r\n\r\n", "websocket error: HTTP error: "},
        ResponseCase{"garbage\r\n\r\n", "websocket error: HTTP error: garbage"},
        ResponseCase{"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "websocket error: handshake response has no 'Upgrade: websocket'"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "websocket error: handshake response has no 'Upgrade: websocket'"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "websocket error: handshake response has no 'Upgrade: websocket'"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "none"},
        ResponseCase{"HTTP/1.1 101 OK\r\n\r\n", "websocket error: handshake response has no 'Upgrade: websocket'"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n",
                     "websocket error: handshake response has a wrong Sec-WebSocket-Accept"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n\r\n",
                     "websocket error: handshake response has a wrong Sec-WebSocket-Accept"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n"
                     "Sec-WebSocket-Accept: nope\r\n\r\n",
                     "websocket error: handshake response has a wrong Sec-WebSocket-Accept"},
        ResponseCase{"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nX: \xFF\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "websocket error: handshake response is not UTF-8"},
        ResponseCase{"HTTP/1.1 101 OK\r\nServer: caf\xC3\xA9\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
                     "none"}));

}  // namespace
