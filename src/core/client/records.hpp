// The records that travel between the session engine and the consumer side of a client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/codec/message.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/queue.hpp"

namespace quvo::client {

// One message text, shared without copying between the transport, the raw queue, the local
// endpoint and the outbound path.
using Text = codec::Message;

inline Text make_text(std::string s) { return codec::make_message(std::move(s)); }

struct EventRecord {
  std::string command;                 // ASCII lower-cased
  std::optional<json::Value> payload;  // absent for rejections
  std::int32_t status = 0;
  std::int32_t error_code = 0;
  std::size_t text_bytes = 0;  // of the message it came from: its weight in the event queue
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

namespace quvo::rt {

// The consumer queues are bounded in bytes of message text as well as in items: a small
// compressed message can inflate to megabytes, so a count alone bounds nothing.
template <>
struct QueueWeight<client::EventRecord> {
  static std::size_t of(const client::EventRecord& r) noexcept { return r.text_bytes; }
};
template <>
struct QueueWeight<client::Text> {
  static std::size_t of(const client::Text& t) noexcept { return t ? t->size() : 0; }
};

}  // namespace quvo::rt
