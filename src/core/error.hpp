// The client's closed set of error kinds and the error value carried through the core.
// Errors are values here: nothing in the core throws across a coroutine or a thread, and
// nothing here knows which exception a kind becomes in a binding.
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
  // Failures that reach the caller with a text of their own (the detail is the whole message
  // unless the template says otherwise).
  InvalidOption,              // a constructor option broke a rule
  InvalidFieldPath,           // a projection's field path list
  InvalidWhereClause,         // "invalid where_clause JSON: {}"
  InvalidJson,                // text that is not JSON, or a value that has no JSON form
  ShmFailed,                  // the shared-memory database could not be read
  RpcTimeout,                 // no reply within the call's time-out
  RuntimeFailed,              // the runtime could not be built or start a thread
  RuntimeAlreadyInitialized,  // "lumra runtime already initialized"
  SystemFailed,               // the operating system refused a resource the bridge needs
  TcpMessageTooLarge,         // "TCP message larger than {} bytes" (the ceiling)
};

inline constexpr int kErrorKindCount = static_cast<int>(ErrorKind::TcpMessageTooLarge) + 1;

// The message template of a kind, with "{}" where the detail goes (if anywhere).
std::string_view error_template(ErrorKind kind) noexcept;

struct ClientError {
  ErrorKind kind;
  std::string detail;

  // The display text: the kind's template with the detail filled in.
  std::string message() const;

  bool operator==(const ClientError&) const = default;
};

inline ClientError make_error(ErrorKind kind, std::string detail = {}) {
  return ClientError{kind, std::move(detail)};
}

}  // namespace quvo
