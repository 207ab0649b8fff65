// The tunnel driver: reaches the proxy, runs the proxy's handshake codec over the stream (the
// only place that awaits), and hands the stream on positioned after the proxy's reply.
#include "core/transport/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/codec/proxy/http_connect.hpp"
#include "core/codec/proxy/socks5.hpp"
#include "core/transport/connect.hpp"
#include "core/transport/prefixed_stream.hpp"
#include "core/transport/tls/client.hpp"

namespace quvo::transport {

namespace proxy = codec::proxy;

namespace {

using proxy::Bytes;
using proxy::Parsed;
// Completions come back as (error_code, bytes) instead of throwing, so each I/O failure can be
// turned into a Result with the client's own text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The room asked for per read, and the capacity reserved up front for reply buffers.
constexpr std::size_t kReadChunk = 8192;

// Every failure of the proxy exchanges, I/O included, is reported as ProxyConnectFailed with the
// given text.
ClientError refused(std::string text) { return ClientError{ErrorKind::ProxyConnectFailed, std::move(text)}; }

// Reads until `parse` has a verdict on everything in `buf` (bytes already there count first).
// An I/O failure, the end of the stream included, comes back as its error code.
template <class Parse>
asio::awaitable<Result<Parsed, error_code>> read_reply(Stream& stream, Bytes& buf, Parse parse) {
  // The parser runs before any read, so bytes left from an earlier reply are judged first and may
  // need no read at all.
  for (;;) {
    Parsed p = parse(proxy::ByteView(buf));
    if (p.state != Parsed::State::NeedMore) co_return p;
    std::size_t had = buf.size();
    buf.resize(had + kReadChunk);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data() + had, kReadChunk), kTuple);
    // The buffer shrinks back to the bytes actually read before the error check, so it never holds
    // unread space: with 10 bytes held and 30 read, 8202 becomes 40.
    buf.resize(had + n);
    if (ec) co_return fail(ec);
    // A read of zero bytes without an error counts as the end of the stream.
    if (n == 0) co_return fail(error_code(asio::error::eof));
  }
}

// The bytes of one whole SOCKS5 exchange, built before anything is sent so that bad values
// fail without a connection.
struct Socks5Requests {
  Bytes greeting;
  Bytes password;  // empty without credentials
  Bytes connect;
};

// The greeting offers password authentication only when a username is set; a missing password is
// sent as an empty one.
Result<Socks5Requests> socks5_requests(const std::string& host, std::uint16_t port, const proxy::Credentials& c) {
  Socks5Requests r;
  r.greeting = proxy::socks5::greeting(c.username.has_value());
  if (c.username) {
    auto auth = proxy::socks5::password_request(*c.username, c.password.value_or(std::string()));
    if (!auth) return fail(refused(std::move(auth).error()));
    r.password = std::move(*auth);
  }
  auto connect = proxy::socks5::connect_request(host, port);
  if (!connect) return fail(refused(std::move(connect).error()));
  r.connect = std::move(*connect);
  return r;
}

// The end of the stream gets a fixed text; any other code gives its own message.
std::string socks_io_error(const error_code& ec) {
  return "IO error: " + (ec == asio::error::eof ? std::string("unexpected end of file") : ec.message());
}

// `buf` is shared by all the exchanges, so bytes read past one reply are parsed as the start of
// the next, and what follows the connect reply reaches the caller.
asio::awaitable<Result<StreamPtr>> socks5_handshake(StreamPtr stream, Socks5Requests req) {
  Bytes buf;
  buf.reserve(kReadChunk);
  // One request, one reply, three times at most; a reply's bytes leave the buffer once parsed.
  auto exchange = [&](const Bytes& request, auto parse) -> asio::awaitable<Result<Parsed>> {
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(request), kTuple);
    if (ec) co_return fail(refused(socks_io_error(ec)));
    auto reply = co_await read_reply(*stream, buf, parse);
    if (!reply) co_return fail(refused(socks_io_error(reply.error())));
    if (reply->state == Parsed::State::Failed) co_return fail(refused(std::move(reply->error)));
    // Only the parsed reply leaves the front; anything behind it stays for the next parse.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(reply->size));
    co_return std::move(*reply);
  };
  // The password bytes are empty exactly when no username was given, which tells the method parser
  // whether the password method may be chosen.
  const bool have_password = !req.password.empty();
  auto method = co_await exchange(req.greeting, [&](proxy::ByteView b) {
    return proxy::socks5::parse_method_reply(b, have_password);
  });
  if (!method) co_return fail(std::move(method).error());
  // The password exchange runs only when the proxy picked that method; otherwise the connect
  // request goes next.
  if (method->value == proxy::socks5::kPassword) {
    auto auth = co_await exchange(req.password, proxy::socks5::parse_password_reply);
    if (!auth) co_return fail(std::move(auth).error());
  }
  auto connected = co_await exchange(req.connect, proxy::socks5::parse_connect_reply);
  if (!connected) co_return fail(std::move(connected).error());
  co_return with_prefix(std::move(stream), std::move(buf));
}

// The requests are built first, so bad values fail before the proxy is contacted.
asio::awaitable<Result<StreamPtr>> open_socks5(const proxy::Settings& s, std::string host, std::uint16_t port) {
  auto requests = socks5_requests(host, port, s.credentials);
  if (!requests) co_return fail(std::move(requests).error());
  // No TCP_NODELAY on this path: the socket is the proxy's as it comes.
  auto socket = co_await connect_socket(s.host, s.port);
  if (!socket) {
    auto& e = socket.error();
    // A resolving failure keeps its text; any other connect failure gets the fixed unreachable
    // message.
    co_return fail(refused(e.resolving ? "IO error: " + e.text : std::string("Proxy server unreachable")));
  }
  // GCC 12 coroutine rules apply here (docs/decisions.md).
  StreamPtr stream(new TcpStream(std::move(*socket)));
  co_return co_await socks5_handshake(std::move(stream), std::move(*requests));
}

}  // namespace

asio::awaitable<Result<StreamPtr>> http_connect(StreamPtr stream, std::string host, std::uint16_t port,
                                                proxy::Credentials credentials) {
  std::string request = proxy::connect_request(host, port, credentials);
  auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(request), kTuple);
  // The HTTP client's texts read "IO Error" with a capital E, unlike the SOCKS5 ones; both are the
  // texts tunnel.hpp lists.
  if (ec) co_return fail(refused("IO Error: " + ec.message()));
  Bytes buf;
  buf.reserve(kReadChunk);
  auto reply = co_await read_reply(*stream, buf, proxy::parse_connect_response);
  if (!reply) {
    const error_code& e = reply.error();
    co_return fail(refused(e == asio::error::eof ? std::string("The end of file is reached") : "IO Error: " + e.message()));
  }
  if (reply->state == Parsed::State::Failed) co_return fail(refused(std::move(reply->error)));
  // Bytes behind the proxy's reply stay in `buf` and are read first from the returned stream.
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(reply->size));
  co_return with_prefix(std::move(stream), std::move(buf));
}

asio::awaitable<Result<StreamPtr>> socks5_connect(StreamPtr stream, std::string host, std::uint16_t port,
                                                  proxy::Credentials credentials) {
  auto requests = socks5_requests(host, port, credentials);
  if (!requests) co_return fail(std::move(requests).error());
  co_return co_await socks5_handshake(std::move(stream), std::move(*requests));
}

asio::awaitable<Result<StreamPtr>> open_tunnel(const proxy::Settings& proxy, std::string host, std::uint16_t port,
                                               tls::ConfigPtr tls) {
  // SOCKS proxies take their own path, so even reaching the proxy fails as ProxyConnectFailed.
  if (proxy.socks()) co_return co_await open_socks5(proxy, std::move(host), port);

  auto stream = co_await connect_direct(proxy.host, proxy.port);
  if (!stream) co_return fail(std::move(stream).error());
  // For an https proxy, TLS runs to the proxy's own host before CONNECT is sent over it, so the
  // CONNECT exchange itself is encrypted.
  if (proxy.scheme == "https") {
    stream = co_await tls::connect(std::move(*stream), proxy.host, tls::Peer::Proxy, std::move(tls));
    if (!stream) co_return fail(std::move(stream).error());
  }
  co_return co_await http_connect(std::move(*stream), std::move(host), port, proxy.credentials);
}

}  // namespace quvo::transport
