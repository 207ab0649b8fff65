// WebSocket frames as bytes: reading a server frame's header, writing a masked client frame,
// and the masking keys. No I/O and no state beyond the key generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quvo::transport::ws {

// The largest payload of one frame, of a reassembled message and of an inflated message.
inline constexpr std::uint64_t kMaxPayload = 67108864;
// A control frame's payload is shorter than this.
inline constexpr std::size_t kControlPayloadLimit = 126;

namespace opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace opcode

struct FrameHeader {
  std::uint64_t payload_len = 0;
  std::array<unsigned char, 4> mask{};
  std::uint8_t size = 0;  // header bytes: 2 to 14
  std::uint8_t opcode = 0;
  bool fin = false;
  bool rsv1 = false;
  bool masked = false;

  std::uint64_t frame_size() const noexcept { return size + payload_len; }
};

// The header at the front of `bytes`; no value while more bytes are needed to know it.
// Errors (WebSocketFailed): "server frame has RSV2/RSV3 set", and "frame of {} bytes is too
// large", decided as soon as the 64-bit length is there, so an absurd length never reaches
// an allocation.
Result<std::optional<FrameHeader>> parse_header(std::string_view bytes);

// XORs `len` bytes at `data` with `key`, key byte i mod 4 for byte i.
void apply_mask(char* data, std::size_t len, std::array<unsigned char, 4> key) noexcept;

// Writes the first bytes of a final frame (no RSV bits) with `len` payload bytes, the mask bit
// set when `masked`, and the shortest length code, to `out`: 2, 4 or 10 bytes, returned. The
// masking key, when there is one, follows.
std::size_t write_header(unsigned char* out, std::uint8_t opcode, std::size_t len, bool masked) noexcept;

// Appends one final, masked frame (no RSV bits) carrying `payload` to `out`, with the
// shortest length code. The key's bytes go on the wire in little-endian order of `key`.
void append_frame(std::vector<char>& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key);

// Bytes of the frame `append_frame` writes for a payload of `len` bytes.
std::size_t framed_size(std::size_t len) noexcept;

// One masking key per written frame: SipHash-1-3 of a counter under a per-connection random
// key, so a frame costs a few dozen instructions instead of a call into the system's random
// source. Keys are unpredictable to the server, which is all masking asks for.
class MaskKeys {
 public:
  // A key from this thread's random hasher keys; every generator built on a thread differs.
  MaskKeys();
  explicit MaskKeys(std::array<std::uint64_t, 2> key) noexcept : key_(key) {}

  std::uint32_t next() noexcept;

 private:
  std::array<std::uint64_t, 2> key_;
  std::uint64_t counter_ = 0;
};

}  // namespace quvo::transport::ws
