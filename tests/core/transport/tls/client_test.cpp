// The TLS client against real TLS servers on 127.0.0.1 with certificates made by the test:
// names and addresses, protocol versions, every refusal and its text, and closing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/transport/connect.hpp"
#include "core/transport/tls/client.hpp"
#include "core/transport/tls/roots.hpp"
#include "support/tls_servers.hpp"
#include "support/loopback.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;
using std::chrono::hours;

std::string text_of(const Result<StreamPtr>& r) { return r.ok() ? "ok" : r.error().message(); }

class TlsClient : public ::testing::Test {
 protected:
  // TLS to 127.0.0.1:`port`, asking for `host`.
  Result<StreamPtr> connect(std::uint16_t port, std::string host, tls::Peer peer = tls::Peer::GameServer,
                            tls::ConfigPtr config = nullptr) {
    if (!config) config = trusted;
    auto go = [](std::uint16_t port, std::string host, tls::Peer peer, tls::ConfigPtr config) -> asio::awaitable<Result<StreamPtr>> {
      auto tcp = co_await connect_direct("127.0.0.1", port);
      if (!tcp) co_return fail(std::move(tcp).error());
      co_return co_await tls::connect(std::move(*tcp), std::move(host), peer, std::move(config));
    };
    return run_co(io, go(port, std::move(host), peer, std::move(config)));
  }

  asio::io_context io;
  TestCa ca;
  tls::ConfigPtr trusted = tls::ClientConfig::from_pem(ca.pem());
};

struct Accepted {
  const char* alt_names;
  const char* host;
  const char* sni;  // as the server saw it
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  const char* version = "TLSv1.3";
};

class TlsAccepts : public TlsClient, public ::testing::WithParamInterface<Accepted> {};

TEST_P(TlsAccepts, HandshakeVerifiesAndCarriesData) {
  const Accepted& c = GetParam();
  TlsEchoServer server(io, ca.issue(c.alt_names), c.min_version, c.max_version);
  auto stream = connect(server.port(), c.host);
  ASSERT_TRUE(stream.ok()) << text_of(stream);
  EXPECT_EQ(echo_through(io, **stream, "hello through TLS"), "hello through TLS");
  ASSERT_EQ(server.handshakes.size(), 1u);
  EXPECT_EQ(server.handshakes[0].sni, c.sni);
  EXPECT_EQ(server.handshakes[0].version, c.version);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsAccepts,
    ::testing::Values(Accepted{"DNS:localhost", "localhost", "localhost"},
                      Accepted{"DNS:*.quvo.test", "game.quvo.test", "game.quvo.test"},
                      Accepted{"DNS:localhost", "localhost.", "localhost"},
                      Accepted{"IP:127.0.0.1", "127.0.0.1", ""},  // an address is never sent as SNI
                      Accepted{"DNS:localhost", "localhost", "localhost", TLS1_2_VERSION, TLS1_2_VERSION, "TLSv1.2"},
                      Accepted{"DNS:localhost", "localhost", "localhost", TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3"}));

struct Refused {
  const char* what;
  const char* alt_names;
  const char* host;
  const char* text;  // after "TLS error: TLS handshake with {party} failed: "
  hours not_before = hours(-1);
  hours not_after = hours(24);
  bool builtin_roots = false;
  int max_version = TLS1_3_VERSION;
};

class TlsRefuses : public TlsClient, public ::testing::WithParamInterface<std::tuple<Refused, tls::Peer>> {};

TEST_P(TlsRefuses, WithTheLibrarysReason) {
  const auto& [c, peer] = GetParam();
  int min_version = c.max_version < TLS1_2_VERSION ? c.max_version : TLS1_2_VERSION;
  TlsEchoServer server(io, ca.issue(c.alt_names, c.not_before, c.not_after), min_version, c.max_version);
  auto stream = connect(server.port(), c.host, peer, c.builtin_roots ? tls::default_config() : trusted);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, ErrorKind::TlsFailed);
  std::string party = peer == tls::Peer::Proxy ? "proxy" : "the game server";
  EXPECT_EQ(stream.error().message(), "TLS error: TLS handshake with " + party + " failed: " + c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsRefuses,
    ::testing::Combine(
        ::testing::Values(
            Refused{"WrongName", "DNS:other.quvo.test", "localhost", "certificate verify failed: hostname mismatch"},
            Refused{"WildcardOneLevelOnly", "DNS:*.quvo.test", "a.b.quvo.test", "certificate verify failed: hostname mismatch"},
            Refused{"WrongIp", "IP:127.0.0.2", "127.0.0.1", "certificate verify failed: IP address mismatch"},
            Refused{"NameForAnIp", "DNS:localhost", "127.0.0.1", "certificate verify failed: IP address mismatch"},
            Refused{"Expired", "DNS:localhost", "localhost", "certificate verify failed: certificate has expired",
                    hours(-48), hours(-24)},
            Refused{"NotYetValid", "DNS:localhost", "localhost", "certificate verify failed: certificate is not yet valid",
                    hours(24), hours(48)},
            Refused{"UnknownIssuer", "DNS:localhost", "localhost",
                    "certificate verify failed: unable to get local issuer certificate", hours(-1), hours(24), true},
            Refused{"Tls11Only", "DNS:localhost", "localhost", "tlsv1 alert protocol version", hours(-1), hours(24), false,
                    TLS1_1_VERSION}),
        ::testing::Values(tls::Peer::GameServer, tls::Peer::Proxy)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).what) + (std::get<1>(info.param) == tls::Peer::Proxy ? "Proxy" : "");
    });

TEST_F(TlsClient, PeerClosingAfterTheClientHelloIsHandshakeEof) {
  Listener listener(io);
  auto closer = [](Listener& l) -> asio::awaitable<std::size_t> {
    auto socket = co_await l.accept();
    char hello[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(hello), kTuple);
    co_return n;  // the socket closes here
  };
  for (auto peer : {tls::Peer::GameServer, tls::Peer::Proxy}) {
    auto read = spawn(io, closer(listener));
    auto stream = connect(listener.port(), "localhost", peer);
    wait_ready(io, read);
    EXPECT_GT(*read.get(), 0u);  // a ClientHello was sent
    std::string party = peer == tls::Peer::Proxy ? "proxy" : "the game server";
    EXPECT_EQ(text_of(stream), "TLS error: TLS handshake with " + party + " failed: tls handshake eof");
  }
}

TEST_F(TlsClient, HostsThatAreNoServerNameFailBeforeTheHandshake) {
  TlsEchoServer server(io, ca.issue("DNS:localhost"));
  for (const char* host : {"bad..name", "-lead.quvo.test", "under score.test", "[1.2.3.4]", "1.2.3.999", ""}) {
    EXPECT_EQ(text_of(connect(server.port(), host)),
              std::string("TLS error: invalid TLS server name '") + host + "': not a valid DNS name or IP address");
    EXPECT_EQ(text_of(connect(server.port(), host, tls::Peer::Proxy)),
              std::string("TLS error: invalid proxy TLS server name '") + host + "': not a valid DNS name or IP address");
  }
  pump(io, std::chrono::milliseconds(20));
  EXPECT_TRUE(server.handshakes.empty());
}

TEST_F(TlsClient, ShutdownSendsCloseNotifyThenEndsTheSocket) {
  TlsEchoServer server(io, ca.issue("DNS:localhost"));
  auto stream = connect(server.port(), "localhost");
  ASSERT_TRUE(stream.ok()) << text_of(stream);
  ASSERT_EQ(echo_through(io, **stream, "x"), "x");
  auto [ec] = run_co(io, (*stream)->async_shutdown(asio::as_tuple(asio::use_awaitable)));
  EXPECT_FALSE(ec) << ec.message();
  pump(io, std::chrono::milliseconds(50));
  // The server's TLS layer saw close_notify: an orderly end, not a truncated stream.
  ASSERT_EQ(server.endings.size(), 1u);
  EXPECT_EQ(server.endings[0], boost::system::error_code(asio::error::eof).message());
}

TEST_F(TlsClient, PeerDroppingTheSocketWithoutCloseNotifyEndsTheStream) {
  TlsEchoServer server(io, ca.issue("DNS:localhost"));
  server.drop_after_handshake = true;
  auto stream = connect(server.port(), "localhost");
  ASSERT_TRUE(stream.ok()) << text_of(stream);
  char buf[16];
  auto [ec, n] = run_co(io, (*stream)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// The variables OpenSSL's default paths read: a root named there must not become trusted.
TEST_F(TlsClient, CertificateEnvironmentVariablesAreIgnored) {
  auto dir = std::filesystem::temp_directory_path() / ("quvo-tls-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << ca.pem();
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  TlsEchoServer server(io, ca.issue("DNS:localhost"));
  auto with_default = connect(server.port(), "localhost", tls::Peer::GameServer, tls::default_config());
  auto fresh = connect(server.port(), "localhost", tls::Peer::GameServer, tls::ClientConfig::from_pem(tls::builtin_roots().pem));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
  const std::string refused =
      "TLS error: TLS handshake with the game server failed: certificate verify failed: unable to get local issuer certificate";
  EXPECT_EQ(text_of(with_default), refused);
  EXPECT_EQ(text_of(fresh), refused);
}

}  // namespace
