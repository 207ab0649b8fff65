// The receiving side of a WebSocket connection without I/O, for either end: frames read in place
// from the front of the read buffer, fragments reassembled, compressed messages inflated, every
// message completed as the end's role asks. Partial frames stay in the caller's buffer, so
// nothing here is lost when a receive is abandoned between steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/message.hpp"
#include "core/codec/ws/deflate.hpp"
#include "core/codec/ws/frame.hpp"
#include "core/result.hpp"

namespace quvo::codec::ws {

// What the bytes at the front of the buffer amount to.
struct Inbound {
  enum class Kind : std::uint8_t {
    NeedMore,  // no whole frame yet; `need` bytes from the front are wanted for the next step
    Consumed,  // a frame that needs nothing from the caller (a fragment, a Pong)
    Message,   // `message` is complete
    Ping,      // answer with a Pong carrying `payload`
    Close,     // reply with a Close carrying `payload`; when `fault` says why, the
               // connection fails with it (the reply then carries 1002 or 1007)
  };
  Kind kind = Kind::NeedMore;
  bool binary = false;        // Message: it came as a binary message
  bool compressed = false;    // Message: it came compressed (`message` is what it inflated to)
  std::size_t used = 0;       // bytes of the frame, to take off the front
  std::uint64_t need = 0;     // NeedMore: at most 14 + the message limit
  std::string_view payload;   // Ping: a view into the caller's buffer; Close: see judge_close
  std::string fault;          // Close
  Message message;            // Message
};

class Receiver {
 public:
  // `role`: the end that receives. A client takes every message as text, with each invalid
  // UTF-8 sequence replaced by U+FFFD (a server's sloppy text still reaches the session). A
  // server, as the protocol asks, fails the connection on a text message that is not UTF-8, and
  // hands a binary message on as it came. `limit`: the largest frame and reassembled message (an
  // inflated one is held to the inflater's limit).
  Receiver(Role role, DeflateMode mode, std::uint64_t limit = kMaxPayload) noexcept
      : limit_(limit), role_(role), mode_(mode), inflater_(mode) {}

  // One step over the unread bytes at the front of the buffer; a masked frame is unmasked in
  // place. Errors are WebSocketFailed with the protocol's texts, decided from a frame's header
  // before its payload is waited for.
  Result<Inbound> step(std::span<char> buffered);

  // Gives back the inflater's memory an idle connection need not hold.
  void trim() noexcept { inflater_.trim(); }
  std::size_t held_bytes() const noexcept { return assembly_.capacity() + inflater_.held_bytes(); }
  DeflateMode mode() const noexcept { return mode_; }

 private:
  enum class State : std::uint8_t { None, Plain, Compressed };

  Result<void> check(const FrameHeader& h) const;
  Result<Message> complete(std::string_view payload, bool compressed, bool binary);
  Result<Message> complete(std::string&& bytes, bool compressed, bool binary);

  std::uint64_t limit_;
  Role role_;
  DeflateMode mode_;
  State state_ = State::None;
  bool binary_ = false;  // the fragmented message under way is a binary one
  std::string assembly_;
  Inflater inflater_;
};

// The message text of `bytes`: as they are when valid UTF-8, else with every invalid
// sequence replaced by U+FFFD.
Message to_text(std::string_view bytes);
Message to_text(std::string&& bytes);

}  // namespace quvo::codec::ws
