// The local proxy's frames: the server's headers byte for byte, and what a local program's
// frames amount to, each input also fed cut at every point.
#include <gtest/gtest.h>

#include <vector>

#include "core/client/proxy_frames.hpp"
#include "core/transport/ws/frame.hpp"
#include "support/every_prefix.hpp"

namespace {

using namespace quvo::client;
namespace ws = quvo::transport::ws;
using quvo::testing::check_every_prefix;

// A length up to 125 fits in the second byte, 126 to 65535 take code 126 plus two big-endian
// bytes, and 65536 takes code 127 plus eight; 0x81 is FIN with the text opcode.
TEST(ProxyFrames, ServerHeadersUseTheShortestLengthCode) {
  struct Case {
    std::size_t len;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    // Ten bytes is the longest header, 2 plus an 8-byte length, since server frames carry no mask
    // key.
    std::array<char, 10> out{};
    const std::size_t n = server_frame_header(ws::opcode::kText, c.len, out);
    EXPECT_EQ(std::string(out.data(), n), c.header) << c.len;
  }
}

// One frame as a local program sends it: masked unless told otherwise.
std::string frame(std::uint8_t op, std::string_view payload, bool fin = true, bool masked = true,
                  unsigned char rsv = 0) {
  std::vector<char> out;
  // append_frame masks with this fixed key; the lines below then edit the finished bytes.
  ws::append_frame(out, op, payload, 0x9e3779b9u);
  std::string bytes(out.begin(), out.end());
  // Clearing the top bit of the first byte unsets FIN.
  if (!fin) bytes[0] = static_cast<char>(bytes[0] & 0x7f);
  bytes[0] = static_cast<char>(bytes[0] | rsv);
  if (!masked) {  // drop the key and unmask
    // The 4-byte key sits right before the payload: for "hi" the frame is 2 + 4 + 2 = 8 bytes with
    // the key at 2; the masked payload is replaced by the plain one and the mask bit in byte 1
    // cleared.
    const std::size_t key_at = bytes.size() - payload.size() - 4;
    bytes = bytes.substr(0, key_at) + std::string(payload);
    bytes[1] = static_cast<char>(bytes[1] & 0x7f);
  }
  return bytes;
}

// The first result that asks something of the caller.
std::string verdict(std::string_view input) {
  std::string buffer(input);
  ProgramFrames frames;
  std::size_t at = 0;
  // Consumed results, such as a pong or a non-final fragment, only advance by used and go on; any
  // other result ends the walk, with payloads over 16 bytes shown by size alone.
  for (;;) {
    auto step = frames.step({buffer.data() + at, buffer.size() - at});
    if (!step) return "error: " + step.error().detail;
    const std::string payload(step->payload);
    switch (step->kind) {
      case ProgramFrame::Kind::NeedMore:
        return "need more";
      case ProgramFrame::Kind::Consumed:
        at += step->used;
        continue;
      case ProgramFrame::Kind::Text:
        return "text " + (payload.size() > 16 ? std::to_string(payload.size()) + " bytes" : payload);
      case ProgramFrame::Kind::Binary:
        return "binary " + (payload.size() > 16 ? std::to_string(payload.size()) + " bytes" : payload);
      case ProgramFrame::Kind::Ping:
        return "ping " + payload;
      case ProgramFrame::Kind::Close:
        return "close " + std::to_string(payload.size()) + " bytes";
    }
  }
}

TEST(ProxyFrames, ProgramFramesAtEveryCut) {
  using namespace ws::opcode;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Keeps just the 14-byte header of a masked 70000-byte binary frame: 2 bytes, an 8-byte length
  // and the key.
  std::string too_large = frame(kBinary, std::string(70000, 'x')).substr(0, 14);
  too_large[2] = too_large[3] = too_large[4] = too_large[5] = 0;
  // Bytes 2 to 9 now read 0x0000000001000001 = 16777217, so the size check has to fire from the
  // header alone, with no payload present.
  too_large[6] = 0x01, too_large[7] = 0x00, too_large[8] = 0x00, too_large[9] = 0x01;  // 16 MiB + 1
  // A pong is swallowed, a ping is returned even in the middle of a fragmented message, and
  // fragments come back joined into one message of the first frame's kind.
  const Case cases[] = {
      {"text", frame(kText, "hello"), "text hello"},
      {"binary", frame(kBinary, "\xff\xfez"), "binary \xff\xfez"},
      {"16-bit length", frame(kText, std::string(300, 'a')), "text 300 bytes"},
      {"64-bit length", frame(kBinary, std::string(70000, 'b')), "binary 70000 bytes"},
      {"empty text", frame(kText, ""), "text "},
      {"fragments", frame(kText, "hel", false) + frame(kContinuation, "l", false) + frame(kContinuation, "o"),
       "text hello"},
      {"binary fragments", frame(kBinary, "ab", false) + frame(kContinuation, "cd"), "binary abcd"},
      {"ping between fragments", frame(kText, "he", false) + frame(kPing, "x"), "ping x"},
      {"pong is nothing", frame(kPong, "p") + frame(kText, "a"), "text a"},
      {"close", frame(kClose, "\x03\xe8"), "close 2 bytes"},
      {"close without status", frame(kClose, ""), "close 0 bytes"},
      {"unmasked", frame(kText, "hi", true, false), "error: frame from the local program is not masked"},
      {"rsv1", frame(kText, "hi", true, true, 0x40), "error: frame has RSV1 set"},
      {"unknown data opcode", frame(0x3, "hi"), "error: unknown opcode"},
      {"unknown control opcode", frame(0xB, "hi"), "error: unknown opcode"},
      {"fragmented ping", frame(kPing, "x", false), "error: fragmented control frame"},
      {"long ping", frame(kPing, std::string(126, 'p')), "error: control frame too long"},
      {"stray continuation", frame(kContinuation, "x"), "error: continuation frame without a message"},
      {"message inside a message", frame(kText, "a", false) + frame(kText, "b"),
       "error: new message inside a fragmented one"},
      {"too large", too_large, "error: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_every_prefix(verdict, c.bytes, c.expected);
  }
}

}  // namespace
