// The tunnel driver: each handshake over a scripted stream with the proxy's replies cut at
// every point and its failures injected, then whole tunnels through real proxies on
// 127.0.0.1 (HTTP, HTTPS with TLS inside TLS, a minimal SOCKS5 peer).
#include <gtest/gtest.h>

#include "codec/proxy/codec_check.hpp"
#include "core/codec/proxy/http_connect.hpp"
#include "core/codec/proxy/socks5.hpp"
#include "core/transport/tls/client.hpp"
#include "core/transport/tunnel.hpp"
#include "support/loopback.hpp"
#include "support/scripted_stream.hpp"
#include "support/tls_servers.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
namespace proxy = quvo::codec::proxy;
using namespace quvo::testing;

std::string text_of(const Result<StreamPtr>& r) { return r.ok() ? "ok" : r.error().message(); }

class Tunnels : public ::testing::Test {
 protected:
  // A stream playing the proxy's side: `chunks`, then the end of the stream; the operations
  // from number `fail_at` on (reads and writes counted together from 0) fail. What the client
  // wrote is in `script`.
  StreamPtr proxy_side(const std::vector<std::string>& chunks, int fail_at = -1) {
    auto [stream, s] = scripted(io);
    s->play(chunks);
    if (fail_at >= 0) s->fail_after(fail_at);
    script = std::move(s);
    return std::move(stream);
  }

  // Everything the stream yields until its end.
  std::string read_all(Stream& s) {
    auto go = [](Stream& s) -> asio::awaitable<std::string> {
      std::string out, buf(7, '\0');  // small on purpose: prefixed bytes come out over several reads
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        out.append(buf, 0, n);
        if (ec) co_return out;
      }
    };
    return run_co(io, go(s));
  }

  asio::io_context io;
  std::shared_ptr<Script> script;
};

// Every cut of the reply, with bytes of the tunnel right behind it: the handshake succeeds,
// sends exactly its requests, and the tunnel's first bytes are not lost.
TEST_F(Tunnels, HttpConnectSurvivesEveryCut) {
  const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
  for (std::size_t k = 1; k < reply.size(); ++k) {
    auto got = run_co(io, http_connect(proxy_side({reply.substr(0, k), reply.substr(k) + "early", "later"}),
                                       "game.example", 443, {"user", "pw"}));
    ASSERT_TRUE(got.ok()) << text_of(got) << " cut at " << k;
    EXPECT_EQ(script->written, proxy::connect_request("game.example", 443, {"user", "pw"}));
    EXPECT_EQ(read_all(**got), "earlylater") << "cut at " << k;
  }
}

TEST_F(Tunnels, Socks5SurvivesEveryCut) {
  const std::string connect_reply = S({5, 0, 0, 3, 4}) + "host" + S({1, 187});
  for (bool password : {false, true}) {
    const std::string replies = S({5, password ? 2 : 0}) + (password ? S({1, 0}) : "") + connect_reply;
    proxy::Credentials creds;
    if (password) creds = {"user", "pw"};
    std::string expected = str(proxy::socks5::greeting(password)) +
                           (password ? str(*proxy::socks5::password_request("user", "pw")) : "") +
                           str(*proxy::socks5::connect_request("game.example", 443));
    for (std::size_t k = 1; k < replies.size(); ++k) {
      auto got = run_co(io, socks5_connect(proxy_side({replies.substr(0, k), replies.substr(k) + "early", "later"}),
                                           "game.example", 443, creds));
      ASSERT_TRUE(got.ok()) << text_of(got) << " cut at " << k;
      EXPECT_EQ(script->written, expected);
      EXPECT_EQ(read_all(**got), "earlylater") << "cut at " << k;
    }
  }
}

struct Failure {
  const char* what;
  bool socks;
  std::vector<std::string> chunks;
  int fail_at;
  proxy::Credentials credentials;
  std::string message;  // after "proxy connection failed: "
};

class TunnelFailures : public Tunnels, public ::testing::WithParamInterface<Failure> {};

TEST_P(TunnelFailures, Message) {
  const Failure& f = GetParam();
  auto stream = proxy_side(f.chunks, f.fail_at);
  auto got = f.socks ? run_co(io, socks5_connect(std::move(stream), "game.example", 443, f.credentials))
                     : run_co(io, http_connect(std::move(stream), "game.example", 443, f.credentials));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::ProxyConnectFailed);
  EXPECT_EQ(got.error().message(), "proxy connection failed: " + f.message);
}

const std::string kReset = boost::system::error_code(asio::error::connection_reset).message();

INSTANTIATE_TEST_SUITE_P(
    Proxy, TunnelFailures,
    ::testing::Values(
        Failure{"HttpEndOfStream", false, {"HTTP/1.1 200 OK\r\n"}, -1, {}, "The end of file is reached"},
        Failure{"HttpSilentClose", false, {}, -1, {}, "The end of file is reached"},
        Failure{"HttpWriteFails", false, {}, 0, {}, "IO Error: " + kReset},
        Failure{"HttpReadFails", false, {"HTTP/1.1 200"}, 2, {}, "IO Error: " + kReset},
        Failure{"Http407", false, {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, -1, {},
                "The HTTP code is not equal 200: 407"},
        Failure{"HttpHugeHeader", false, {"HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x')}, -1, {},
                "The maximum response header length is exceeded: 4096"},
        Failure{"SocksEndOfStream", true, {S({5, 0})}, -1, {}, "IO error: unexpected end of file"},
        Failure{"SocksWriteFails", true, {}, 0, {}, "IO error: " + kReset},
        Failure{"SocksReadFails", true, {S({5, 0})}, 3, {}, "IO error: " + kReset},
        Failure{"SocksWantsPassword", true, {S({5, 2})}, -1, {}, "Authorization required"},
        Failure{"SocksRefusesMethods", true, {S({5, 0xFF})}, -1, {{"u"}, {"p"}}, "No acceptable auth methods"},
        Failure{"SocksWrongPassword", true, {S({5, 2, 1, 1})}, -1, {{"u"}, {"p"}}, "Password auth failure, code: 1"},
        Failure{"SocksRefusesTarget", true, {S({5, 0, 5, 5, 0, 1})}, -1, {}, "Connection refused"},
        Failure{"SocksNoPassword", true, {}, -1, {{"user"}, std::nullopt},
                "Invalid auth values: password length should between 1 to 255"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Tunnels, BadCredentialsFailBeforeAnythingIsSent) {
  auto got = run_co(io, socks5_connect(proxy_side({}), "game.example", 443, {"user", std::nullopt}));
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(script->written, "");
  got = run_co(io, socks5_connect(proxy_side({}), std::string(256, 'h'), 443, {}));
  EXPECT_EQ(text_of(got), "proxy connection failed: Target address is invalid: host name longer than 255 bytes");
  EXPECT_EQ(script->written, "");
}

// Real proxies on 127.0.0.1 in front of a TLS echo server.
class RealTunnels : public Tunnels {
 protected:
  Result<StreamPtr> open(const std::string& proxy_text, std::string host, std::uint16_t port, tls::ConfigPtr tls) {
    auto proxy = proxy::parse_proxy(proxy_text);
    if (!proxy) return fail(std::move(proxy).error());
    return run_co(io, open_tunnel(**proxy, std::move(host), port, std::move(tls)));
  }
  Result<StreamPtr> tls_over(StreamPtr s, std::string host) {
    return run_co(io, tls::connect(std::move(s), std::move(host), tls::Peer::GameServer, trusted));
  }
  static std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  static std::optional<bool> no_delay(Stream& s) {
    auto* tcp = dynamic_cast<TcpStream*>(&s);
    if (!tcp) return std::nullopt;
    asio::ip::tcp::no_delay option;
    tcp->socket().get_option(option);
    return option.value();
  }

  TestCa ca;
  tls::ConfigPtr trusted = tls::ClientConfig::from_pem(ca.pem());
  TlsEchoServer game{io, ca.issue("DNS:game.quvo.test")};
};

TEST_F(RealTunnels, TlsInsideAnHttpProxyTunnel) {
  ConnectProxy proxy(io, std::nullopt);
  auto tunnel = open("127.0.0.1:" + std::to_string(proxy.port()), "game.quvo.test", game.port(), trusted);
  ASSERT_TRUE(tunnel.ok()) << text_of(tunnel);
  EXPECT_EQ(no_delay(**tunnel), std::optional<bool>(true));
  auto tls = tls_over(std::move(*tunnel), "game.quvo.test");
  ASSERT_TRUE(tls.ok()) << text_of(tls);
  EXPECT_EQ(echo_through(io, **tls, "through the tunnel"), "through the tunnel");
  ASSERT_EQ(proxy.requests.size(), 1u);
  EXPECT_EQ(proxy.requests[0], "CONNECT game.quvo.test:" + std::to_string(game.port()) + " HTTP/1.1\r\nHost: game.quvo.test:" +
                                   std::to_string(game.port()) + "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST_F(RealTunnels, TlsInsideTlsThroughAnHttpsProxy) {
  for (auto [alt, host] : {std::pair{"DNS:localhost", "localhost"}, std::pair{"IP:127.0.0.1", "127.0.0.1"}}) {
    ConnectProxy proxy(io, ca.issue(alt));
    auto tunnel = open("https://user:pw@" + std::string(host) + ":" + std::to_string(proxy.port()), "game.quvo.test",
                       game.port(), trusted);
    ASSERT_TRUE(tunnel.ok()) << text_of(tunnel);
    auto tls = tls_over(std::move(*tunnel), "game.quvo.test");
    ASSERT_TRUE(tls.ok()) << text_of(tls);
    EXPECT_EQ(echo_through(io, **tls, "two sessions, nested"), "two sessions, nested");
    ASSERT_EQ(proxy.requests.size(), 1u);
    EXPECT_NE(proxy.requests[0].find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
  }
  EXPECT_EQ(game.handshakes.back().sni, "game.quvo.test");
}

TEST_F(RealTunnels, HttpsProxyIsVerifiedAgainstTheBuiltInRoots) {
  ConnectProxy proxy(io, ca.issue("DNS:localhost"));
  auto tunnel = open("https://localhost:" + std::to_string(proxy.port()), "game.quvo.test", game.port(), tls::default_config());
  EXPECT_EQ(text_of(tunnel),
            "TLS error: TLS handshake with proxy failed: certificate verify failed: unable to get local issuer certificate");
  ConnectProxy wrong_name(io, ca.issue("DNS:other.quvo.test"));
  tunnel = open("https://localhost:" + std::to_string(wrong_name.port()), "game.quvo.test", game.port(), trusted);
  EXPECT_EQ(text_of(tunnel), "TLS error: TLS handshake with proxy failed: certificate verify failed: hostname mismatch");
}

TEST_F(RealTunnels, ProxyAnswerOtherThan200) {
  ConnectProxy proxy(io, std::nullopt);
  proxy.answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"q\"\r\n\r\n";
  auto tunnel = open("http://127.0.0.1:" + std::to_string(proxy.port()), "game.quvo.test", game.port(), trusted);
  EXPECT_EQ(text_of(tunnel), "proxy connection failed: The HTTP code is not equal 200: 407");
}

TEST_F(RealTunnels, UnreachableProxies) {
  std::string port = std::to_string(closed_port());
  const std::string refused = boost::system::error_code(asio::error::connection_refused).message();
  EXPECT_EQ(text_of(open("127.0.0.1:" + port, "game.quvo.test", 1, trusted)), "I/O error: " + refused);
  EXPECT_EQ(text_of(open("https://127.0.0.1:" + port, "game.quvo.test", 1, trusted)), "I/O error: " + refused);
  for (const char* scheme : {"socks", "socks5", "socks5h"})
    EXPECT_EQ(text_of(open(std::string(scheme) + "://127.0.0.1:" + port, "game.quvo.test", 1, trusted)),
              "proxy connection failed: Proxy server unreachable");
  EXPECT_EQ(text_of(open("ftp://127.0.0.1:" + port, "game.quvo.test", 1, trusted)), "unsupported proxy scheme: ftp");
  EXPECT_EQ(text_of(open("socks5://u:secret@127.0.0.1:x", "game.quvo.test", 1, trusted)),
            "invalid proxy: socks5://u:***@127.0.0.1:x: invalid port number");
}

// A SOCKS5 peer that accepts without authentication, records the CONNECT request and relays
// nothing: enough to see what the client sends and how it leaves the socket (Nagle on).
TEST_F(RealTunnels, Socks5TunnelSendsTheNameForTheProxyToResolve) {
  Listener listener(io);
  auto peer = [](Listener& l) -> asio::awaitable<std::string> {
    auto s = co_await l.accept();
    std::string buf(300, '\0');
    const std::string no_auth = S({5, 0}), granted = S({5, 0, 0, 1, 127, 0, 0, 1, 0, 1});
    co_await asio::async_read(s, asio::buffer(buf.data(), 3), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(no_auth), asio::use_awaitable);
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(granted), asio::use_awaitable);
    co_return buf.substr(0, n);
  };
  auto request = spawn(io, peer(listener));
  auto tunnel = open("socks5h://127.0.0.1:" + std::to_string(listener.port()), "game.quvo.test", 443, trusted);
  ASSERT_TRUE(tunnel.ok()) << text_of(tunnel);
  wait_ready(io, request);
  EXPECT_EQ(*request.get(), str(*proxy::socks5::connect_request("game.quvo.test", 443)));
  EXPECT_EQ(no_delay(**tunnel), std::optional<bool>(false));
}

}  // namespace
