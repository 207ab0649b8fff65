// The TLS stream (Asio's TLS engine over our Stream) and the client handshake.
#include "core/transport/tls/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/transport/tls/server_name.hpp"

namespace quvo::transport::tls {
namespace detail {

// A completion handler that runs `f(h, args...)` and otherwise passes for `h`: same executor,
// allocator and cancellation slot (see the associator below).
template <class H, class F>
struct Then {
  H h;
  F f;
  template <class... Args>
  void operator()(Args... args) {
    f(std::move(h), std::move(args)...);
  }
};

}  // namespace detail
}  // namespace quvo::transport::tls

template <template <class, class> class Associator, class H, class F, class Default>
struct boost::asio::associator<Associator, quvo::transport::tls::detail::Then<H, F>, Default>
    : Associator<H, Default> {
  static typename Associator<H, Default>::type get(const quvo::transport::tls::detail::Then<H, F>& t) noexcept {
    return Associator<H, Default>::get(t.h);
  }
  static auto get(const quvo::transport::tls::detail::Then<H, F>& t, const Default& d) noexcept
      -> decltype(Associator<H, Default>::get(t.h, d)) {
    return Associator<H, Default>::get(t.h, d);
  }
};

namespace quvo::transport::tls {
namespace {

namespace ssl = asio::ssl;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class H, class F>
detail::Then<std::decay_t<H>, std::decay_t<F>> then(H&& h, F&& f) {
  return {std::forward<H>(h), std::forward<F>(f)};
}

// Our Stream as the lower layer Asio's TLS stream expects.
class Lower {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = Lower;

  explicit Lower(Stream& s) : s_(&s) {}
  executor_type get_executor() { return s_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_->async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return s_->async_write_some(b, std::forward<Token>(token));
  }

 private:
  Stream* s_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, ssl::context& ctx) : inner_(std::move(inner)), ssl_(Lower(*inner_), ctx) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  ssl::stream<Lower>& engine() noexcept { return ssl_; }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    // A peer that closes its socket without close_notify has ended the stream like a TCP
    // peer's FIN does: every protocol run over it delimits its own messages.
    ssl_.async_read_some(buffer, then(std::move(handler), [](IoHandler h, error_code ec, std::size_t n) {
                           if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
                           std::move(h)(ec, n);
                         }));
  }

  void do_write_some(asio::const_buffer buffer, IoHandler handler) override {
    ssl_.async_write_some(buffer, std::move(handler));
  }

  // close_notify, then the lower stream's own shutdown. The peer's close_notify is not
  // awaited: a reader may still own the read side, and the stream is dropped after a close.
  // Marking it as received makes the library's shutdown finish once ours is written; reads
  // after this point see the end of the stream.
  void do_shutdown(DoneHandler handler) override {
    SSL* s = ssl_.native_handle();
    SSL_set_shutdown(s, SSL_get_shutdown(s) | SSL_RECEIVED_SHUTDOWN);
    ssl_.async_shutdown(then(std::move(handler), [this](DoneHandler h, error_code ec) {
      if (ec) return std::move(h)(ec);
      inner_->async_shutdown(std::move(h));
    }));
  }

 private:
  StreamPtr inner_;  // before ssl_, which refers to it
  ssl::stream<Lower> ssl_;
};

std::string_view party(Peer peer) { return peer == Peer::Proxy ? "proxy" : "the game server"; }

ClientError handshake_failed(Peer peer, std::string_view why) {
  std::string text = "TLS handshake with ";
  text.append(party(peer)).append(" failed: ").append(why);
  return ClientError{ErrorKind::TlsFailed, std::move(text)};
}

// The library's own words for a failed handshake, with the certificate check's verdict when
// that is what failed.
std::string describe(const error_code& ec, SSL* s) {
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "tls handshake eof";
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  std::string text = reason ? reason : ec.message();
  long verdict = SSL_get_verify_result(s);
  if (verdict != X509_V_OK) text.append(": ").append(X509_verify_cert_error_string(verdict));
  return text;
}

}  // namespace

asio::awaitable<Result<StreamPtr>> connect(StreamPtr stream, std::string host, Peer peer) {
  return connect(std::move(stream), std::move(host), peer, default_config());
}

asio::awaitable<Result<StreamPtr>> connect(StreamPtr stream, std::string host, Peer peer, ConfigPtr config) {
  auto name = server_name(host);
  if (!name) {
    std::string text = peer == Peer::Proxy ? "invalid proxy TLS server name '" : "invalid TLS server name '";
    text.append(host).append("': ").append(name.error());
    co_return fail(ErrorKind::TlsFailed, std::move(text));
  }
  if (!config->ok()) co_return fail(handshake_failed(peer, config->error()));

  std::unique_ptr<TlsStream> tls;
  try {
    tls = std::make_unique<TlsStream>(std::move(stream), config->context());
  } catch (const std::exception& e) {  // the library could not make a connection object
    co_return fail(handshake_failed(peer, e.what()));
  }
  SSL* s = tls->engine().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  // Names in certificates only: a subject's common name never stands in for a name.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  bool named = name->ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name->text.c_str()) == 1
                        : X509_VERIFY_PARAM_set1_host(param, name->text.data(), name->text.size()) == 1 &&
                              SSL_set_tlsext_host_name(s, name->text.c_str()) == 1;
  if (!named) {
    ERR_clear_error();
    co_return fail(handshake_failed(peer, "cannot set the server name"));
  }

  auto [ec] = co_await tls->engine().async_handshake(ssl::stream_base::client, kTuple);
  if (ec) co_return fail(handshake_failed(peer, describe(ec, s)));
  co_return StreamPtr(std::move(tls));
}

}  // namespace quvo::transport::tls
