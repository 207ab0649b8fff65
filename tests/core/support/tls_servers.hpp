// Test support: real TLS peers on 127.0.0.1 built on Asio's TLS stream: an echo server that
// records what each handshake negotiated, and an HTTP CONNECT proxy (TLS or plain) that
// relays to 127.0.0.1 at the requested port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/transport/stream.hpp"
#include "support/loopback.hpp"
#include "support/test_pki.hpp"

namespace quvo::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline ssl::context server_context(const Issued& id, int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION) {
  ssl::context ctx(ssl::context::tls_server);
  if (min_version < TLS1_2_VERSION) {  // old protocols need the lowest security level
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
  }
  SSL_CTX_set_min_proto_version(ctx.native_handle(), min_version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ctx.use_certificate_chain(asio::buffer(id.cert_pem));
  ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
  return ctx;
}

// Writes `text` to `s` and reads as many bytes back (from an echoing peer), or the error.
inline std::string echo_through(asio::io_context& io, transport::Stream& s, std::string text) {
  auto go = [](transport::Stream& s, std::string text) -> asio::awaitable<std::string> {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(text), kTuple);
    if (wec) co_return "write: " + wec.message();
    std::string back(text.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), kTuple);
    co_return rec ? "read: " + rec.message() : back;
  };
  return run_co(io, go(s, std::move(text)));
}

// Copies `from` to `to` until either side fails or ends, then ends `to`'s write side.
template <class From, class To>
asio::awaitable<void> pipe(From& from, To& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
    if (wec) break;
  }
}

class TlsEchoServer {
 public:
  struct Handshake {
    std::string sni;      // empty when none was sent
    std::string version;  // "TLSv1.3", ...
  };

  TlsEchoServer(asio::io_context& io, const Issued& id, int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION)
      : ctx_(server_context(id, min_version, max_version)), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Handshake> handshakes;
  std::vector<std::string> failures;  // handshakes that failed, as the server saw them
  std::vector<std::string> endings;   // how each echo loop's read ended
  bool drop_after_handshake = false;  // close the socket without close_notify

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> tls(std::move(socket), ctx_);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) {
      failures.push_back(ec.message());
      co_return;
    }
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    handshakes.push_back({sni ? sni : "", SSL_get_version(tls.native_handle())});
    if (drop_after_handshake) {
      tls.next_layer().close();
      co_return;
    }
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), kTuple);
      if (rec) {
        endings.push_back(rec.message());
        break;
      }
      auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
  }

  ssl::context ctx_;
  tcp::acceptor acceptor_;
};

// One CONNECT per connection, answered with `answer` (200 unless a test says otherwise), then
// a relay to 127.0.0.1 at the port the request names. With an identity it speaks TLS.
class ConnectProxy {
 public:
  ConnectProxy(asio::io_context& io, std::optional<Issued> id)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (id) ctx_.emplace(server_context(*id));
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::vector<std::string> requests;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      if (ctx_) {
        asio::co_spawn(acceptor_.get_executor(), serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(acceptor_.get_executor(), serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    ssl::stream<tcp::socket> tls(std::move(socket), *ctx_);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
    if (!ec) co_await relay(tls);
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await relay(socket); }

  template <class S>
  asio::awaitable<void> relay(S& client) {
    using namespace asio::experimental::awaitable_operators;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      request.append(buf, n);
    }
    requests.push_back(request);
    auto line_end = request.find(" HTTP/");
    auto colon = request.rfind(':', line_end);
    auto port = static_cast<std::uint16_t>(std::stoi(request.substr(colon + 1, line_end - colon - 1)));
    tcp::socket target(acceptor_.get_executor());
    auto [cec] = co_await target.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return;
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(answer), kTuple);
    if (wec) co_return;
    co_await (pipe(client, target) || pipe(target, client));
  }

  std::optional<ssl::context> ctx_;
  tcp::acceptor acceptor_;
};

}  // namespace quvo::testing
