// Transport: one connected session link, plain TCP or WebSocket, owned by one session. Its
// reader and writer may run at the same time on one strand; close runs after both stopped.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/route.hpp"
#include "core/transport/tcp_transport.hpp"
#include "core/transport/tls/config.hpp"
#include "core/transport/ws_transport.hpp"

namespace quvo::transport {

class Transport {
 public:
  explicit Transport(TcpTransport tcp) : v_(std::move(tcp)) {}
  explicit Transport(WsTransport ws) : v_(std::move(ws)) {}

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
  // Over plain TCP, a buffered message lent as a view that stays valid until the next
  // receive(), without a copy; nothing when none is whole or the transport lends none.
  std::optional<Result<std::string_view>> try_receive_view() {
    if (auto* tcp = std::get_if<TcpTransport>(&v_)) return tcp->try_receive_view();
    return std::nullopt;
  }
  asio::awaitable<Result<void>> close() {
    return std::visit([](auto& t) { return t.close(); }, v_);
  }

  // Frames the transport owes its peer on its own (a WebSocket Pong or Close reply), waiting
  // for the next write. A plain-TCP transport never owes any.
  bool control_pending() const noexcept {
    const auto* ws = std::get_if<WsTransport>(&v_);
    return ws && ws->control_pending();
  }
  // Among them, the answer to the peer's Close (the status code it sent, or the one that says
  // what was wrong with its Close).
  bool close_reply_pending() const noexcept {
    const auto* ws = std::get_if<WsTransport>(&v_);
    return ws && ws->close_reply_pending();
  }
  // Writes what control_pending() announced, alone; nothing when nothing waits.
  asio::awaitable<Result<void>> flush_control();
  // `notify` runs inside receive or try_receive whenever a control frame has been queued.
  void on_control_queued(std::function<void()> notify) {
    if (auto* ws = std::get_if<WsTransport>(&v_)) ws->on_control_queued(std::move(notify));
  }

  void count_into(WireCounters* counters) noexcept {
    std::visit([&](auto& t) { t.count_into(counters); }, v_);
  }

  bool is_tcp() const noexcept { return std::holds_alternative<TcpTransport>(v_); }

 private:
  std::variant<TcpTransport, WsTransport> v_;
};

// The plain-TCP transport along `route`: no TLS and no handshake to the server, but an HTTPS
// proxy on the way is verified against `roots` (the built-in roots when null).
asio::awaitable<Result<Transport>> connect_tcp(Route route, tls::ConfigPtr roots = nullptr);

// The WebSocket transport along `route` (a WebSocket endpoint's), TLS verified against `roots` (the
// built-in roots when null) for the secure schemes and for an HTTPS proxy.
asio::awaitable<Result<Transport>> connect_websocket(Route route, std::string user_agent, std::string origin,
                                                     tls::ConfigPtr roots = nullptr);

}  // namespace quvo::transport
