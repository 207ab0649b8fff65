// The local proxy's WebSocket frames as bytes, seen from the server side: the unmasked frames it
// writes, and the masked frames a local program sends, read in place and reassembled. No I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quvo::client {

// The largest message a local program may send; a longer one ends its connection.
inline constexpr std::size_t kProgramMessageLimit = 16 * 1024 * 1024;

// Writes the header of one final, unmasked frame with `len` payload bytes into `out` and
// returns its length (2, 4 or 10), with the shortest length code.
std::size_t server_frame_header(std::uint8_t opcode, std::size_t len, std::array<char, 10>& out) noexcept;

struct ProgramFrame {
  enum class Kind : std::uint8_t {
    NeedMore,  // no whole frame yet; `need` bytes from the front are wanted when known
    Consumed,  // a fragment or a Pong: nothing to do
    Text,      // a whole text message in `payload`, its UTF-8 not yet checked
    Binary,    // a whole binary message in `payload`
    Ping,      // answer with a Pong carrying `payload`
    Close,     // `payload`: the status code and reason, or nothing
  };
  Kind kind = Kind::NeedMore;
  std::size_t used = 0;       // bytes to take off the front once `payload` has been handled
  std::size_t need = 0;       // NeedMore: the whole frame's size when its header is there
  std::string_view payload;   // into the caller's buffer, or into the reassembled message
};

class ProgramFrames {
 public:
  // One step over the unread bytes at the front of `buffered`; a frame's payload is unmasked
  // in place. Errors (WebSocketFailed) are protocol faults that end the connection: an
  // unmasked frame, RSV bits, an unknown opcode, a fragmented or long control frame, a
  // continuation out of place, a message above the limit.
  Result<ProgramFrame> step(std::span<char> buffered);

 private:
  std::string assembly_;
  std::uint8_t assembling_ = 0;  // the opcode of the fragmented message under way, 0 for none
  bool delivered_ = false;       // `assembly_` was handed out and goes at the next step
};

}  // namespace quvo::client
