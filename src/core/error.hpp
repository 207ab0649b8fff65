// The client's closed set of error kinds and the error value carried through the core.
// Errors are values here: nothing in the core throws across a coroutine or a thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvo {

enum class ErrorKind : std::uint8_t {
  NotConnected = 0,
  UrlNoHost,
  InvalidProxy,
  UnsupportedProxyScheme,
  ProxyConnectFailed,
  TlsFailed,
  TcpIncompletePacket,
  InvalidUtf8Packet,
  WebSocketFailed,
  IoFailed,
  UrlParse,
  OutgoingQueueClosed,
  SendFailed,
  RpcQueueFull,
  AlreadyRunning,
  ClientStopped,
};

inline constexpr int kErrorKindCount = 16;

// Which Python exception a kind becomes; the binding maps these to exception types.
enum class ErrorClass : std::uint8_t { Value, Connection, Runtime };

ErrorClass error_class(ErrorKind kind) noexcept;

// The message template of a kind, with "{}" where the detail goes (if anywhere).
std::string_view error_template(ErrorKind kind) noexcept;

struct ClientError {
  ErrorKind kind;
  std::string detail;

  // The display text: the kind's template with the detail filled in.
  std::string message() const;
};

inline ClientError make_error(ErrorKind kind, std::string detail = {}) {
  return ClientError{kind, std::move(detail)};
}

}  // namespace quvo
