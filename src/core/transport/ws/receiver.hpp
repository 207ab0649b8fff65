// The receiving side of a WebSocket connection without I/O: frames read in place from the
// front of the read buffer, fragments reassembled, compressed messages inflated, every message
// turned into text. Partial frames stay in the caller's buffer, so nothing here is lost when
// a receive is abandoned between steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/transport/message.hpp"
#include "core/transport/ws/deflate.hpp"
#include "core/transport/ws/frame.hpp"

namespace quvo::transport::ws {

// What the bytes at the front of the buffer amount to.
struct Inbound {
  enum class Kind : std::uint8_t {
    NeedMore,  // no whole frame yet; `need` bytes from the front are wanted for the next step
    Consumed,  // a frame that needs nothing from the caller (a fragment, a Pong)
    Message,   // `message` is complete
    Ping,      // answer with a Pong carrying `payload`
    Close,     // reply with a Close carrying `payload` (the status code, or nothing)
  };
  Kind kind = Kind::NeedMore;
  std::size_t used = 0;       // bytes of the frame, to take off the front
  std::uint64_t need = 0;     // NeedMore: at most 14 + the payload limit
  std::string_view payload;   // Ping and Close: a view into the caller's buffer
  Message message;            // Message
};

class Receiver {
 public:
  explicit Receiver(DeflateMode mode) noexcept : mode_(mode), inflater_(mode) {}

  // One step over the unread bytes at the front of the buffer; a masked server frame is
  // unmasked in place. Errors are WebSocketFailed with the protocol's texts, decided from a
  // frame's header before its payload is waited for.
  Result<Inbound> step(std::span<char> buffered);

  // Gives back the inflater's memory an idle connection need not hold.
  void trim() noexcept { inflater_.trim(); }
  std::size_t held_bytes() const noexcept { return assembly_.capacity() + inflater_.held_bytes(); }
  DeflateMode mode() const noexcept { return mode_; }

 private:
  enum class State : std::uint8_t { None, Plain, Compressed };

  Result<void> check(const FrameHeader& h) const;
  Result<Message> complete(std::string_view payload, bool compressed);

  DeflateMode mode_;
  State state_ = State::None;
  std::string assembly_;
  Inflater inflater_;
};

// The message text of `bytes`: as they are when valid UTF-8, else with every invalid
// sequence replaced by U+FFFD.
Message to_text(std::string_view bytes);
Message to_text(std::string&& bytes);

}  // namespace quvo::transport::ws
