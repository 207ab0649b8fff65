// The upgrade, read by Beast's HTTP parser (its header limits guard against a hostile request)
// and answered here.
#include "core/relay/upgrade.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/codec/ws/handshake.hpp"
#include "core/relay/token.hpp"

namespace quvo::relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::empty_body>;

// as_tuple makes each awaited operation return (error_code, value) instead of throwing, so each
// failure becomes a Result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Unexpected<ClientError> handshake_failed(std::string_view why) {
  return fail(ErrorKind::WebSocketFailed, "local proxy handshake: " + std::string(why));
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// A missing token and a wrong one both give false, so they draw the same 401.
bool presents_token(const Request& request, std::string_view expected) {
  std::optional<std::string_view> header;
  if (auto it = request.find("x-quvo-token"); it != request.end()) header = view(it->value());
  const auto presented = presented_token(header, view(request.target()));
  return presented && token_matches(*presented, expected);
}

// Why `request` is no WebSocket upgrade this endpoint takes, or nothing when it is one.
std::optional<std::pair<http::status, std::string_view>> upgrade_fault(const Request& request) {
  // The checks run in order (upgrade headers, version 13, key present), and the first failure
  // decides the status.
  if (!beast::websocket::is_upgrade(request)) return {{http::status::bad_request, "not a WebSocket upgrade"}};
  if (view(request[http::field::sec_websocket_version]) != "13")
    return {{http::status::upgrade_required, "unsupported Sec-WebSocket-Version"}};
  // operator[] yields an empty value for an absent field, so a missing key and an empty key are
  // refused alike.
  if (request[http::field::sec_websocket_key].empty())
    return {{http::status::bad_request, "no Sec-WebSocket-Key"}};
  return std::nullopt;
}

asio::awaitable<void> answer(beast::tcp_stream& stream, const Request& request, http::status status,
                             std::string_view body) {
  http::response<http::string_body> response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // A 426 names version 13 so the client learns which version this endpoint speaks.
  if (status == http::status::upgrade_required) response.set(http::field::sec_websocket_version, "13");
  // The response asks for the connection to close. After the write, the send side is shut down so
  // the client sees the stream end. A write error is not reported, because the caller returns the
  // refusal reason either way.
  response.keep_alive(false);
  response.body() = body;
  response.prepare_payload();
  co_await http::async_write(stream, response, kTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

Upgrade::Upgrade(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration limit)
    : stream_(std::move(socket)) {
  // One deadline covers the read, any refusal and the 101 write. accept() lifts it only after the
  // 101 is written.
  stream_.expires_after(limit);
}

asio::awaitable<Result<void>> Upgrade::read_request(std::string_view token) {
  // Bytes the parser reads past the request header stay in early_, and early_bytes() exposes them.
  auto [read_error, read] = co_await http::async_read(stream_, early_, parser_, kTuple);
  if (read_error) co_return handshake_failed(read_error.message());
  const Request& request = parser_.get();
  // The token is judged before the upgrade fields, so a request without a token gets 401 even when
  // it is no upgrade at all.
  if (!presents_token(request, token)) {
    co_await answer(stream_, request, http::status::unauthorized, kTokenRefusal);
    co_return handshake_failed(kTokenRefusal);
  }
  if (auto fault = upgrade_fault(request)) {
    co_await answer(stream_, request, fault->first, fault->second);
    co_return handshake_failed(fault->second);
  }
  co_return Result<void>{};
}

// This must follow a read_request() that succeeded, because it reads the key from the request the
// parser holds.
asio::awaitable<Result<void>> Upgrade::accept() {
  const Request& request = parser_.get();
  http::response<http::empty_body> upgraded(http::status::switching_protocols, request.version());
  upgraded.set(http::field::upgrade, "websocket");
  upgraded.set(http::field::connection, "Upgrade");
  upgraded.set(http::field::sec_websocket_accept,
               codec::ws::accept_for(view(request[http::field::sec_websocket_key])));
  auto [write_error, written] = co_await http::async_write(stream_, upgraded, kTuple);
  if (write_error) co_return handshake_failed(write_error.message());
  // Without this the deadline would still cut the socket after it is released.
  stream_.expires_never();
  co_return Result<void>{};
}

// Moves the socket out of stream_; no further I/O on this Upgrade is possible afterwards.
asio::ip::tcp::socket Upgrade::release_socket() { return stream_.release_socket(); }

std::string_view Upgrade::early_bytes() const {
  // The view points into early_, so it stays valid only while this Upgrade lives and early_ is not
  // changed.
  const auto bytes = early_.cdata();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quvo::relay
