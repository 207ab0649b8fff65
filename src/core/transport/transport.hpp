// Transport: one connected session link, plain TCP or (later) WebSocket, owned by one
// session. Its reader and writer may run at the same time; close runs after both stopped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/tcp_transport.hpp"

namespace quvo::transport {

class Transport {
 public:
  explicit Transport(TcpTransport tcp) : v_(std::move(tcp)) {}

  asio::awaitable<Result<void>> send(std::string_view text) {
    return std::visit([&](auto& t) { return t.send(text); }, v_);
  }
  // Several messages in order, written together.
  asio::awaitable<Result<void>> send_many(std::span<const std::string_view> texts) {
    return std::visit([&](auto& t) { return t.send_many(texts); }, v_);
  }
  asio::awaitable<Result<std::optional<Message>>> receive() {
    return std::visit([](auto& t) { return t.receive(); }, v_);
  }
  // A message already buffered, taken without suspending; no value when none is whole yet.
  std::optional<Result<std::optional<Message>>> try_receive() {
    return std::visit([](auto& t) { return t.try_receive(); }, v_);
  }
  asio::awaitable<Result<void>> close() {
    return std::visit([](auto& t) { return t.close(); }, v_);
  }

  bool is_tcp() const noexcept { return std::holds_alternative<TcpTransport>(v_); }

 private:
  // The WebSocket transport joins as the second alternative.
  std::variant<TcpTransport> v_;
};

// The plain-TCP transport to `url_text`: no TLS and no handshake, whatever the scheme says;
// without an explicit port it connects to 443.
asio::awaitable<Result<Transport>> connect_tcp(std::string url_text, std::optional<std::string> proxy);

}  // namespace quvo::transport
