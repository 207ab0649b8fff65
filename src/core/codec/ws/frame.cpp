// Frame headers, masking and the masking-key generator.
#include "core/codec/ws/frame.hpp"

#include <cstring>
#include <random>
#include <string>

#include "core/hash.hpp"
#include "core/text/utf8.hpp"

namespace quvo::codec::ws {

namespace {

Unexpected<ClientError> frame_error(std::string text) { return fail(ErrorKind::WebSocketFailed, std::move(text)); }

}  // namespace

Result<std::optional<FrameHeader>> parse_header(std::string_view bytes, Role reader, std::uint64_t limit) {
  // An empty optional means the bytes do not yet hold the whole header and the caller should wait
  // for more; an error means the header can never be valid.
  if (bytes.size() < 2) return std::optional<FrameHeader>();
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  // The 0x30 bits are RSV2 and RSV3, refused whoever reads; RSV1 is not refused here and is
  // carried out in `h.rsv1`.
  if (b0 & 0x30)
    return frame_error(reader == Role::Client ? "server frame has RSV2/RSV3 set" : "client frame has RSV2/RSV3 set");
  // A client reads a server's masked frame too (unmasked in place): refusing it would protect
  // nothing.
  if (reader == Role::Server && !(b1 & 0x80)) return frame_error("client frame is not masked");
  FrameHeader h;
  h.fin = b0 & 0x80;
  h.rsv1 = b0 & 0x40;
  h.opcode = b0 & 0x0F;
  h.masked = b1 & 0x80;
  const unsigned code = b1 & 0x7F;
  std::size_t at = 2;
  if (code < 126) {
    h.payload_len = code;
  } else if (code == 126) {
    if (bytes.size() < 4) return std::optional<FrameHeader>();
    // A 16-bit big-endian length: bytes 0x01 0x2C give 300.
    h.payload_len = (std::uint64_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
    at = 4;
  } else {
    if (bytes.size() < 10) return std::optional<FrameHeader>();
    // A 64-bit big-endian length, built a byte at a time, most significant first.
    for (int i = 2; i < 10; ++i) h.payload_len = (h.payload_len << 8) | static_cast<unsigned char>(bytes[i]);
    at = 10;
  }
  // The length is checked before the mask key must have arrived, so an oversized frame is refused
  // from its first 2, 4 or 10 bytes.
  if (h.payload_len > limit) return frame_error("frame of " + std::to_string(h.payload_len) + " bytes is too large");
  if (h.masked) {
    if (bytes.size() < at + 4) return std::optional<FrameHeader>();
    std::memcpy(h.mask.data(), bytes.data() + at, 4);
    at += 4;
  }
  // The header is 2 to 14 bytes, so it fits in a byte.
  h.size = static_cast<std::uint8_t>(at);
  return std::optional<FrameHeader>(h);
}

bool sendable_close_code(unsigned code) noexcept {
  // Codes 1004 to 1006, 1015 and anything below 1000 or above 4999 are refused; 1005, for example,
  // gives false.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

CloseVerdict judge_close(std::string_view payload) {
  static constexpr char kProtocolError[] = {0x03, static_cast<char>(0xEA)};  // 1002
  static constexpr char kNotText[] = {0x03, static_cast<char>(0xEF)};        // 1007
  // An empty close payload gives a value-initialised verdict.
  if (payload.empty()) return {};
  if (payload.size() == 1) return {{kProtocolError, 2}, "close frame with a 1-byte payload"};
  // The code is big-endian: 0x03 0xE8 gives 1000.
  const unsigned code = (unsigned{static_cast<unsigned char>(payload[0])} << 8) | static_cast<unsigned char>(payload[1]);
  if (!sendable_close_code(code)) return {{kProtocolError, 2}, "invalid close code " + std::to_string(code)};
  if (!text::valid_utf8(payload.substr(2))) return {{kNotText, 2}, "close reason is not valid UTF-8"};
  // A valid close echoes the peer's own two code bytes, with no error text.
  return {payload.substr(0, 2), {}};
}

namespace {

// Copies `len` bytes from `src` to `dst` XORed with the key; eight bytes a step.
void mask_copy(char* dst, const char* src, std::size_t len, std::array<unsigned char, 4> key) noexcept {
  std::uint64_t wide;
  unsigned char rep[8];
  // Eight is a multiple of four, so a word of the key written twice keeps each byte at position i
  // paired with key[i % 4]. The tail loop below continues the same phase.
  for (int i = 0; i < 8; ++i) rep[i] = key[i % 4];
  // The copy through memcpy avoids any alignment or aliasing assumption on the buffers.
  std::memcpy(&wide, rep, 8);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < len; ++i) dst[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

}  // namespace

void apply_mask(char* data, std::size_t len, std::array<unsigned char, 4> key) noexcept {
  // Masking in place works because each eight-byte word, and each tail byte, is read before it is
  // written.
  mask_copy(data, data, len, key);
}

// `out` needs room for up to 10 bytes. FIN is always set, and the mask bit is set only for a
// client. The caller writes the key after the header: a length of 300 gives 126 and then 0x01
// 0x2C, four bytes.
std::size_t write_header(unsigned char* out, std::uint8_t opcode, std::size_t len, Role writer) noexcept {
  const unsigned char mask = writer == Role::Client ? 0x80 : 0;
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (len < 126) {
    out[1] = static_cast<unsigned char>(mask | len);
    return 2;
  }
  if (len < 65536) {
    out[1] = mask | 126;
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    return 4;
  }
  out[1] = mask | 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(std::uint64_t{len} >> (56 - 8 * i));
  return 10;
}

std::size_t framed_size(std::size_t len) noexcept {
  // The 6 is two header bytes plus the four-byte mask key, so 300 bytes frame to 308.
  return len + 6 + (len < 126 ? 0 : len < 65536 ? 2 : 8);
}

void append_frame(std::vector<char>& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  const std::size_t len = payload.size();
  const std::size_t start = out.size();
  out.resize(start + framed_size(len));
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  p += write_header(p, opcode, len, Role::Client);
  // The key word is split low byte first, and that byte order is both what is written and what is
  // XORed.
  const std::array<unsigned char, 4> k{static_cast<unsigned char>(key), static_cast<unsigned char>(key >> 8),
                                       static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 24)};
  std::memcpy(p, k.data(), 4);
  p += 4;
  mask_copy(reinterpret_cast<char*>(p), payload.data(), len, k);
}

namespace {

// Per-thread random keys drawn once; each generator built on the thread takes them with the
// first word advanced, so no two generators of a process share a key.
std::array<std::uint64_t, 2> fresh_hasher_keys() {
  thread_local std::array<std::uint64_t, 2> keys = [] {
    std::random_device rd;
    std::array<std::uint64_t, 2> k{};
    for (auto& w : k) w = (std::uint64_t{rd()} << 32) ^ rd();
    return k;
  }();
  // The keys are returned as they stood, then the first word is advanced for the next generator.
  auto out = keys;
  ++keys[0];
  return out;
}

}  // namespace

MaskKeys::MaskKeys() : key_(fresh_hasher_keys()) {}

std::uint32_t MaskKeys::next() noexcept {
  // The counter is advanced before use, so the first key hashes 1. Its eight little-endian bytes
  // go through SipHash-1-3 under this generator's keys, and the low 32 bits are kept.
  ++counter_;
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(counter_ >> (8 * i));
  return static_cast<std::uint32_t>(hash::siphash13(key_, le, 8));
}

}  // namespace quvo::codec::ws
