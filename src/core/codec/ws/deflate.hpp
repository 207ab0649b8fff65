// permessage-deflate on the receiving side: the mode a handshake response negotiates, and the
// inflater that turns one compressed message into its bytes under the message size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct z_stream_s;

namespace quvo::codec::ws {

enum class DeflateMode : std::uint8_t { None, KeepContext, ResetPerMessage };

// The mode from the response's Sec-WebSocket-Extensions values joined with ", ": the first
// "permessage-deflate" offer decides; "server_no_context_takeover" in it means reset per
// message. Unknown parameters are ignored; negotiation never fails.
DeflateMode negotiate_deflate(std::string_view extensions) noexcept;

// Raw inflate with a 32 KiB window. Memory is taken when a compressed message comes, not
// when the connection opens: an idle connection holds at most its saved history (see trim).
class Inflater {
 public:
  explicit Inflater(DeflateMode mode) noexcept : mode_(mode) {}

  // The bytes of one message from its compressed payload (the 0x00 0x00 0xFF 0xFF tail that
  // senders strip is added here). Errors (WebSocketFailed): "could not inflate a message: {}",
  // "a message inflates to more than 67108864 bytes", "inflate made no progress on a
  // compressed message". Never holds more than the limit plus one byte of output.
  Result<std::string> inflate(std::string_view payload);

  // Gives back what an idle connection need not hold. Reset per message: everything. Keep
  // context: the decompressor and its 32 KiB window, keeping the history as exact bytes,
  // while that history is short; a full window stays live (saving and restoring 32 KiB at
  // every pause would cost more than it gives back).
  void trim() noexcept;

  // Bytes held beyond the object itself (decompressor state, window, saved history).
  std::size_t held_bytes() const noexcept;

 private:
  Result<void> open();
  Result<void> run(std::string_view input, std::size_t& len);
  void reserve_output(std::size_t capacity);

  struct End {
    void operator()(z_stream_s* z) const noexcept;
  };
  // On the heap: zlib's state points back at it, so it must never move.
  std::unique_ptr<z_stream_s, End> z_;
  std::string history_;            // keep context, trimmed: the window's bytes, oldest first
  // Output space, kept between messages of a burst (uninitialised: growth costs no clearing).
  struct Free {
    void operator()(char* p) const noexcept;
  };
  std::unique_ptr<char, Free> out_;
  std::size_t out_cap_ = 0;
  DeflateMode mode_;
  bool ended_ = false;             // the stream's final block was read
};

}  // namespace quvo::codec::ws
