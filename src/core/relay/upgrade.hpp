// The local endpoint's opening handshake, server side: Beast reads a program's upgrade request,
// the token is judged before anything else, and the answer (401, 400 or 426, else 101) is
// written here. No frame is read or written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/result.hpp"

namespace quvo::relay {

namespace asio = boost::asio;

// What every program is refused with, beside the status 401.
inline constexpr std::string_view kTokenRefusal = "invalid or missing token";

// One program's upgrade. A failure of any step is WebSocketFailed "local proxy handshake: {}"
// with the reason.
class Upgrade {
 public:
  // The whole upgrade, from here to the last byte of the 101, is bounded by `limit`: a request
  // dribbled in a byte at a time is cut like one that never comes.
  Upgrade(asio::ip::tcp::socket socket, std::chrono::steady_clock::duration limit);

  // Reads the request and refuses it, answered, unless it presents `token` and is a WebSocket
  // upgrade this endpoint takes.
  asio::awaitable<Result<void>> read_request(std::string_view token);
  // Answers the request read with 101.
  asio::awaitable<Result<void>> accept();

  // After accept(): the socket, no longer bounded, and the bytes that came behind the request.
  asio::ip::tcp::socket release_socket();
  std::string_view early_bytes() const;

 private:
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer early_;
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser_;
};

}  // namespace quvo::relay
