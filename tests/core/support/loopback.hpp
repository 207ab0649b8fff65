// Test support: a listening peer on 127.0.0.1 that plays the game server's side of a TCP
// connection (and the coroutine drivers every loopback test needs).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/run_co.hpp"

namespace quvo::testing {

using asio::ip::tcp;

// A listener on 127.0.0.1 with a system-chosen port; `accept()` hands out the server side of
// the next connection.
class Listener {
 public:
  explicit Listener(asio::io_context& io) : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& scheme = "tcp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
  }
  asio::awaitable<tcp::socket> accept() { co_return co_await acceptor_.async_accept(asio::use_awaitable); }
  tcp::acceptor& acceptor() { return acceptor_; }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
};

// Writes all of `bytes` from the peer side, blocking; only for payloads the kernel buffers.
inline void peer_write(tcp::socket& s, const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }

// Whether a blocking connect to 127.0.0.1:`port` is taken (no error) or how it is refused.
inline boost::system::error_code connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec;
}

}  // namespace quvo::testing
