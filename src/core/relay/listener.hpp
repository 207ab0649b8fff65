// The local endpoint's listening socket on 127.0.0.1 and the URL that names it, open exactly as
// long as run() runs (the supervisor opens it, the accept task closes it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace quvo::relay {

class Listener {
 public:
  // Binds 127.0.0.1:`port` (0: the system chooses), trying every resolved address in order.
  // Errors: IoFailed with the system's text.
  static Result<Listener> open(const boost::asio::any_io_executor& ex, std::uint16_t port,
                               std::string_view token);

  // "ws://127.0.0.1:{port}/?token={token}" with the port actually bound.
  const std::string& url() const noexcept { return url_; }
  boost::asio::ip::tcp::acceptor& acceptor() noexcept { return acceptor_; }
  void close() noexcept;

 private:
  Listener(boost::asio::ip::tcp::acceptor acceptor, std::string url)
      : acceptor_(std::move(acceptor)), url_(std::move(url)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  std::string url_;
};

}  // namespace quvo::relay
