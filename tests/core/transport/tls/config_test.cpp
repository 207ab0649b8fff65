// The client configuration: the compiled-in roots, and its independence from the process's
// OpenSSL configuration file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/transport/connect.hpp"
#include "core/transport/tls/client.hpp"
#include "core/transport/tls/roots.hpp"
#include "support/loopback.hpp"
#include "support/tls_servers.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport;
using namespace quvo::testing;

TEST(TlsRoots, EveryCompiledInRootIsTrusted) {
  const auto& bundle = tls::builtin_roots();
  EXPECT_GT(bundle.count, 100);
  EXPECT_EQ(bundle.version.substr(0, 16), "ca-certificates ");
  const auto& config = tls::default_config();
  ASSERT_TRUE(config->ok()) << config->error();
  EXPECT_EQ(config->root_count(), static_cast<std::size_t>(bundle.count));
}

TEST(TlsRoots, NoCertificateMeansNoConfiguration) {
  auto config = tls::ClientConfig::from_pem("not a certificate");
  EXPECT_FALSE(config->ok());
  EXPECT_EQ(config->error(), "no root certificate could be read");
}

// A handshake with `config` to a TLS 1.3 server whose certificate `ca` issued for localhost.
Result<StreamPtr> handshake_with(asio::io_context& io, TestCa& ca, tls::ConfigPtr config) {
  TlsEchoServer server(io, ca.issue("DNS:localhost"), TLS1_3_VERSION, TLS1_3_VERSION);
  auto go = [](std::uint16_t port, tls::ConfigPtr config) -> asio::awaitable<Result<StreamPtr>> {
    auto tcp = co_await connect_direct("127.0.0.1", port);
    if (!tcp) co_return fail(std::move(tcp).error());
    co_return co_await tls::connect(std::move(*tcp), "localhost", tls::Peer::GameServer, std::move(config));
  };
  return run_co(io, go(server.port(), std::move(config)));
}

// Extra roots are trusted beside the base's own: the base's roots stay in, and a server whose
// CA is among the extra ones is reached, whichever place the CA has in the text.
TEST(TlsRoots, ExtraRootsAreTrustedBesideTheBase) {
  asio::io_context io;
  TestCa ca, other;
  const auto& base = *tls::default_config();
  for (const std::string& text : {ca.pem(), "# comment\n" + other.pem() + "\n# ours\n" + ca.pem()}) {
    auto config = tls::ClientConfig::with_extra_roots(base, text);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_GE((*config)->root_count(), base.root_count() + 1);
    auto stream = handshake_with(io, ca, *config);
    EXPECT_TRUE(stream.ok()) << stream.error().message();
  }
  auto refused = handshake_with(io, ca, tls::default_config());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("unable to get local issuer certificate"), std::string::npos);
}

TEST(TlsRoots, ExtraRootsMustBeCertificatesInPem) {
  TestCa ca;
  const auto issued = ca.issue("DNS:localhost");
  std::string corrupt = ca.pem();
  corrupt.replace(corrupt.find('\n') + 1, 8, "********");
  const std::pair<std::string, std::string> cases[] = {
      {"", "no PEM certificate found"},
      {"MIIB: not even PEM", "no PEM certificate found"},
      {issued.key_pem, "PEM block 1 is a 'PRIVATE KEY', not a certificate"},
      {ca.pem() + issued.key_pem, "PEM block 2 is a 'PRIVATE KEY', not a certificate"},
      {corrupt, "PEM block 1 cannot be read"},
  };
  for (const auto& [text, error] : cases) {
    auto config = tls::ClientConfig::with_extra_roots(*tls::default_config(), text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().rfind(error, 0), 0u) << config.error();
  }
}

// Run in a fresh process whose OpenSSL reads a configuration that caps every new context at
// TLS 1.1: 0 when ours still speaks TLS 1.3 to a TLS 1.3 server, 1 when it does not, 2 when
// the configuration had no effect (and the test would show nothing).
int capped_process() {
  SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
  bool capped = plain && SSL_CTX_get_max_proto_version(plain) == TLS1_1_VERSION;
  SSL_CTX_free(plain);
  if (!capped) return 2;
  asio::io_context io;
  TestCa ca;
  TlsEchoServer server(io, ca.issue("DNS:localhost"), TLS1_3_VERSION, TLS1_3_VERSION);
  auto go = [](std::uint16_t port, tls::ConfigPtr config) -> asio::awaitable<Result<StreamPtr>> {
    auto tcp = co_await connect_direct("127.0.0.1", port);
    if (!tcp) co_return fail(std::move(tcp).error());
    co_return co_await tls::connect(std::move(*tcp), "localhost", tls::Peer::GameServer, std::move(config));
  };
  auto stream = run_co(io, go(server.port(), tls::ClientConfig::from_pem(ca.pem())));
  if (!stream.ok()) std::fprintf(stderr, "%s\n", stream.error().message().c_str());
  for (int i = 0; i < 100 && server.handshakes.empty(); ++i) pump(io, std::chrono::milliseconds(10));
  return stream.ok() && !server.handshakes.empty() && server.handshakes[0].version == "TLSv1.3" ? 0 : 1;
}

TEST(TlsConfig, TheProcessOpensslConfigurationDoesNotReachIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto conf = std::filesystem::temp_directory_path() / ("quvo-openssl-" + std::to_string(::getpid()) + ".cnf");
  std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl_sect\n[ssl_sect]\nsystem_default = sys\n"
                         "[sys]\nMinProtocol = TLSv1\nMaxProtocol = TLSv1.1\n";
  const char* before = std::getenv("OPENSSL_CONF");
  std::string saved = before ? before : "";
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  // The child runs this test from its start, so it writes a file of its own (its pid in the
  // name) and, leaving by exit(), must remove it itself.
  EXPECT_EXIT(
      {
        const int verdict = capped_process();
        std::filesystem::remove(conf);
        std::exit(verdict);
      },
      ::testing::ExitedWithCode(0), "");
  if (before) {
    ::setenv("OPENSSL_CONF", saved.c_str(), 1);
  } else {
    ::unsetenv("OPENSSL_CONF");
  }
  std::filesystem::remove(conf);
}

}  // namespace
