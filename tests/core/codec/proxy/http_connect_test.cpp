// The HTTP CONNECT codec: the request's exact bytes, and the response reader on every status
// line and header block it accepts or refuses, each cut at every point.
#include <gtest/gtest.h>

#include "codec/proxy/codec_check.hpp"
#include "core/codec/proxy/http_connect.hpp"

namespace {

using namespace quvo::codec::proxy;
using namespace quvo::testing;

// A CONNECT target, its credentials and the exact request bytes expected for them.
struct RequestCase {
  const char* host;
  std::uint16_t port;
  Credentials credentials;
  const char* bytes;
};

class ConnectRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ConnectRequests, ExactBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(connect_request(c.host, c.port, c.credentials), c.bytes);
}

// The target appears twice, in the request line and the Host header, and an IPv6 literal is
// bracketed in both. Proxy-Authorization appears only when a username is given.
INSTANTIATE_TEST_SUITE_P(
    Proxy, ConnectRequests,
    ::testing::Values(
        RequestCase{"game.example", 443, {},
                    "CONNECT game.example:443 HTTP/1.1\r\nHost: game.example:443\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        // Credentials exactly as written: p%40ss is not decoded.
        RequestCase{"game.example", 2001, {"user", "p%40ss"},
                    "CONNECT game.example:2001 HTTP/1.1\r\nHost: game.example:2001\r\nProxy-Connection: Keep-Alive\r\n"
                    "Proxy-Authorization: Basic dXNlcjpwJTQwc3M=\r\n\r\n"},
        RequestCase{"10.1.2.3", 80, {"user", std::nullopt},  // no password: "user:"
                    "CONNECT 10.1.2.3:80 HTTP/1.1\r\nHost: 10.1.2.3:80\r\nProxy-Connection: Keep-Alive\r\n"
                    "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
        RequestCase{"::1", 443, {}, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Connection: Keep-Alive\r\n\r\n"}));

// A proxy reply and the text that show() must give for the parser's verdict on it.
struct ResponseCase {
  std::string bytes;
  std::string verdict;
};

class ConnectResponses : public ::testing::TestWithParam<ResponseCase> {};

// check_every_cut tries every prefix of the reply. For accepted replies it also checks that the
// last byte is needed and that trailing tunnel bytes are ignored.
TEST_P(ConnectResponses, EveryCut) { check_every_cut(parse_connect_response, GetParam().bytes, GetParam().verdict); }

// A 200 response with n headers: 16 are accepted and 17 are refused.
std::string headers(int n) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out + "\r\n";
}

// A 200 response whose header block is exactly `size` bytes long.
std::string block_of(std::size_t size) {
  // The head is 24 bytes and the block ends with 4 bytes of CRLFs, so the pad is size − 28 and
  // size must be at least 28. For example, block_of(4096) pads with 4068 bytes.
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
  return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}

const std::string kHttp = "HTTP parse error: ";

// A response accepted whole: the verdict names its length.
ResponseCase accepted(std::string bytes) { return {bytes, "done " + std::to_string(bytes.size())}; }

// "done N" gives the header block's length: "HTTP/1.1 200 OK\r\n\r\n" is 15 + 4 = 19 bytes. The
// limit counts the whole block including the blank line, so 4096 bytes pass and 4097 fail. Any
// status but 200 fails with its code, 201 included, and the status must be exactly three digits.
INSTANTIATE_TEST_SUITE_P(
    Proxy, ConnectResponses,
    ::testing::Values(
        ResponseCase{"HTTP/1.1 200 OK\r\n\r\n", "done 19"},
        accepted("HTTP/1.0 200 Connection established\r\nProxy-Agent: test/1.0\r\n\r\n"),
        accepted("HTTP/1.1 200\r\n\r\n"),
        accepted("HTTP/1.1 200 Anything at all \xE9\t!\r\n\r\n"),  // the reason is not checked
        accepted("HTTP/1.1 200 OK\r\nEmpty:\r\nSpaced:  v \r\n\r\n"),
        accepted(headers(16)),
        ResponseCase{block_of(4096), "done 4096"},
        ResponseCase{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
                     "failed: The HTTP code is not equal 200: 407"},
        ResponseCase{"HTTP/1.1 502 Bad Gateway\r\n\r\n", "failed: The HTTP code is not equal 200: 502"},
        ResponseCase{"HTTP/1.1 201 Created\r\n\r\n", "failed: The HTTP code is not equal 200: 201"},
        ResponseCase{"HTTP/1.1\r\n\r\n", "failed: No HTTP code was found in the response"},
        ResponseCase{"HTTP/1.1 \r\n\r\n", "failed: No HTTP code was found in the response"},
        ResponseCase{"\r\n\r\n", "failed: No HTTP code was found in the response"},
        ResponseCase{"HTTP/2 200\r\n\r\n", "failed: " + kHttp + "invalid HTTP version"},
        ResponseCase{"SSH-2.0-OpenSSH_9.2\r\n\r\n", "failed: " + kHttp + "invalid HTTP version"},
        ResponseCase{"HTTP/1.1x200 OK\r\n\r\n", "failed: " + kHttp + "invalid HTTP version"},
        ResponseCase{"HTTP/1.1 20 OK\r\n\r\n", "failed: " + kHttp + "invalid status code"},
        ResponseCase{"HTTP/1.1 2000 OK\r\n\r\n", "failed: " + kHttp + "invalid status code"},
        ResponseCase{"HTTP/1.1 2x0 OK\r\n\r\n", "failed: " + kHttp + "invalid status code"},
        ResponseCase{"HTTP/1.1 200 O\x01K\r\n\r\n", "failed: " + kHttp + "invalid reason phrase"},
        ResponseCase{"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "failed: " + kHttp + "invalid header name"},
        ResponseCase{"HTTP/1.1 200 OK\r\n: no name\r\n\r\n", "failed: " + kHttp + "invalid header name"},
        ResponseCase{"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "failed: " + kHttp + "invalid header name"},
        ResponseCase{"HTTP/1.1 200 OK\r\nName : v\r\n\r\n", "failed: " + kHttp + "invalid header name"},
        ResponseCase{"HTTP/1.1 200 OK\r\n folded: v\r\n\r\n", "failed: " + kHttp + "invalid header name"},
        ResponseCase{"HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n", "failed: " + kHttp + "invalid header value"},
        ResponseCase{headers(17), "failed: " + kHttp + "too many headers"},
        ResponseCase{block_of(4097), "failed: The maximum response header length is exceeded: 4096"},
        ResponseCase{std::string(5000, 'x'), "failed: The maximum response header length is exceeded: 4096"},
        // Lines ended by LF alone never end the block: the reader waits for more (and the
        // driver reports the end of the stream).
        ResponseCase{"HTTP/1.1 200 OK\n\n", "need more"}));

}  // namespace
