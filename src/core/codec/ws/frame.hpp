// WebSocket frames as bytes, from either end: reading a frame's header as the side that receives
// it, writing a header as the side that sends it, masking, and a client's masking keys. No I/O
// and no state beyond the key generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quvo::codec::ws {

// The largest payload of one frame, of a reassembled message and of an inflated message.
inline constexpr std::uint64_t kMaxPayload = 67108864;
// A control frame's payload is shorter than this.
inline constexpr std::size_t kControlPayloadLimit = 126;
// The longest header: 2 bytes, 8 of extended length and a client's 4-byte masking key.
inline constexpr std::size_t kMaxHeader = 14;

// Pongs owed to a peer. Every Ping is answered by its own Pong while the writer keeps up; the
// Pongs that back up behind a write under way give way to the newest Ping's (RFC 6455 lets an
// endpoint answer only the most recent), so a peer that pings and stops reading is owed one
// Pong, not one per Ping. Pongs past kOwedPongBytes give way too: a flood read in one go is
// owed no more than that.
inline constexpr std::size_t kOwedPongBytes = 16384;
// Whether the Pongs owed so far (`owed_bytes` of frames) are dropped for the next one.
constexpr bool pongs_give_way(bool write_under_way, std::size_t owed_bytes) noexcept {
  return write_under_way || owed_bytes >= kOwedPongBytes;
}

// Which end of a connection a side is. A client masks every frame it sends; a server sends its
// frames unmasked and fails a connection whose frames are not masked.
enum class Role : std::uint8_t { Client, Server };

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

// The header at the front of `bytes` as the `reader` end receives it; no value while more bytes
// are needed to know it. Errors (WebSocketFailed), each decided as soon as its bytes are there:
// "server frame has RSV2/RSV3 set" ("client frame ..." for a server), a server's "client frame
// is not masked", and "frame of {} bytes is too large" past `limit`, so an absurd length never
// reaches an allocation.
Result<std::optional<FrameHeader>> parse_header(std::string_view bytes, Role reader,
                                                std::uint64_t limit = kMaxPayload);

// What a received Close asks of the endpoint that answers it.
struct CloseVerdict {
  // The payload of the answering Close: the status code echoed (2 bytes), nothing when the
  // Close carried none, or 1002 (protocol error) / 1007 (a reason that is not UTF-8) when the
  // Close itself was at fault. Views the received payload or static bytes.
  std::string_view reply;
  // Why the Close fails the connection: "close frame with a 1-byte payload", "invalid close
  // code {}", "close reason is not valid UTF-8"; empty for a sound Close.
  std::string fault;
};
// A status code may be sent when it is registered for use in a Close (1000-1003, 1007-1014) or
// left to libraries and applications (3000-4999).
bool sendable_close_code(unsigned code) noexcept;
CloseVerdict judge_close(std::string_view payload);

// XORs `len` bytes at `data` with `key`, key byte i mod 4 for byte i.
void apply_mask(char* data, std::size_t len, std::array<unsigned char, 4> key) noexcept;

// Writes the first bytes of a final frame (no RSV bits) with `len` payload bytes, as the
// `writer` end sends it (the mask bit set by a client), with the shortest length code, to `out`:
// 2, 4 or 10 bytes, returned. A client's masking key follows.
std::size_t write_header(unsigned char* out, std::uint8_t opcode, std::size_t len, Role writer) noexcept;

// Appends one final frame as a client sends it, masked (no RSV bits), carrying `payload` to
// `out`, with the shortest length code. The key's bytes go on the wire in little-endian order of `key`.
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

}  // namespace quvo::codec::ws
