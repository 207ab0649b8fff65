// The records that travel between the session engine and the consumer side of a client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/transport/message.hpp"

namespace quvo::client {

// One message text, shared without copying between the transport, the raw queue, the local
// proxy and the outbound path.
using Text = transport::Message;

inline Text make_text(std::string s) { return transport::make_message(std::move(s)); }

struct EventRecord {
  std::string command;                 // ASCII lower-cased
  std::optional<json::Value> payload;  // absent for rejections
  std::int32_t status = 0;
  std::int32_t error_code = 0;
};

struct RpcRejected {
  std::int32_t status = 0;
  std::int32_t error_code = 0;
};
using RpcReply = std::variant<json::Value, RpcRejected>;

struct LifecycleNotice {
  enum class Kind : std::uint8_t { Connected, Disconnected, Stopped };
  Kind kind = Kind::Stopped;
  std::string reason;  // only for Disconnected
};

// Success, or the display text of the transport error that failed the write.
using SendAck = std::optional<std::string>;

struct OutboundItem {
  Text text;
  std::optional<rt::OneShotSender<SendAck>> ack;  // absent for injected messages
};

struct SessionEnd {
  // No default member initializer: with one, GCC cannot default-construct the variant below
  // inside this class, and a session's coroutines hand their ends over by default-constructed
  // slots. Closed{} is still not failed.
  struct Closed {
    bool failed;
  };
  std::variant<Closed, ClientError> how;
};

}  // namespace quvo::client
