// Frame headers as either end reads and writes them, a client's frames, and the masking keys.
#include <gtest/gtest.h>

#include <variant>

#include "codec/ws/server_frames.hpp"
#include "core/codec/ws/frame.hpp"
#include "support/every_prefix.hpp"

namespace {

using namespace quvo;
using namespace quvo::codec::ws;
using quvo::testing::be64;
using quvo::testing::check_every_prefix;

// What a header parse said, as one comparable text.
std::string describe(const Result<std::optional<FrameHeader>>& r) {
  if (!r) return "error: " + r.error().detail;
  if (!*r) return "need more";
  const FrameHeader& h = **r;
  std::string out = "op " + std::to_string(h.opcode) + (h.fin ? " fin" : "") + (h.rsv1 ? " rsv1" : "") + " len " +
                    std::to_string(h.payload_len) + " size " + std::to_string(h.size);
  if (h.masked) out += " mask " + std::string(h.mask.begin(), h.mask.end());
  return out;
}

struct HeaderCase {
  std::string bytes;
  std::string expected;
  Role reader = Role::Client;
};

class HeaderParse : public ::testing::TestWithParam<HeaderCase> {};

// The whole input gives the expected result, and every prefix gives either "need more" or
// that same result: nothing is decided from bytes that have not arrived.
TEST_P(HeaderParse, WholeAndEveryPrefix) {
  const Role reader = GetParam().reader;
  check_every_prefix([reader](std::string_view b) { return describe(parse_header(b, reader)); }, GetParam().bytes,
                     GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HeaderParse,
    ::testing::Values(
        HeaderCase{std::string("\x81\x02hi", 4), "op 1 fin len 2 size 2"},
        HeaderCase{std::string("\x01\x00", 2), "op 1 len 0 size 2"},
        HeaderCase{std::string("\xC1\x7D", 2), "op 1 fin rsv1 len 125 size 2"},
        HeaderCase{std::string("\x82\x7E\x01\x00", 4), "op 2 fin len 256 size 4"},
        HeaderCase{std::string("\x82\x7E\xFF\xFF", 4), "op 2 fin len 65535 size 4"},
        HeaderCase{"\x82\x7F" + be64(65536), "op 2 fin len 65536 size 10"},
        HeaderCase{"\x82\x7F" + be64(67108864), "op 2 fin len 67108864 size 10"},
        HeaderCase{"\x82\x7F" + be64(67108865), "error: frame of 67108865 bytes is too large"},
        HeaderCase{"\x82\x7F" + be64(std::uint64_t{1} << 63), "error: frame of 9223372036854775808 bytes is too large"},
        HeaderCase{"\x82\xFF" + be64(std::uint64_t{1} << 63) + "abcd",
                   "error: frame of 9223372036854775808 bytes is too large"},
        HeaderCase{std::string("\x89\x83") + "KEY!", "op 9 fin len 3 size 6 mask KEY!"},
        HeaderCase{std::string("\x8A\xFE\x00\x80", 4) + "wxyz", "op 10 fin len 128 size 8 mask wxyz"},
        HeaderCase{std::string("\xA1\x00", 2), "error: server frame has RSV2/RSV3 set"},
        HeaderCase{std::string("\x91\x00", 2), "error: server frame has RSV2/RSV3 set"},
        HeaderCase{std::string("\xF1\x7F", 2), "error: server frame has RSV2/RSV3 set"},
        HeaderCase{std::string("\x83\x00", 2), "op 3 fin len 0 size 2"},  // opcodes are the receiver's
        // A server reads a client's frames: masked, and its texts name the client.
        HeaderCase{std::string("\x81\x82") + "KEY!", "op 1 fin len 2 size 6 mask KEY!", Role::Server},
        HeaderCase{"\x82\xFF" + be64(65536) + "wxyz", "op 2 fin len 65536 size 14 mask wxyz", Role::Server},
        HeaderCase{std::string("\x81\x02hi", 4), "error: client frame is not masked", Role::Server},
        HeaderCase{std::string("\xA1\x80", 2), "error: client frame has RSV2/RSV3 set", Role::Server},
        HeaderCase{std::string("\x91\x00", 2), "error: client frame has RSV2/RSV3 set", Role::Server},
        HeaderCase{"\x82\xFF" + be64(67108865) + "abcd", "error: frame of 67108865 bytes is too large",
                   Role::Server}));

// A smaller limit is decided at the length, whatever length code carries it.
TEST(HeaderParse, LimitIsTheCallers) {
  EXPECT_EQ(describe(parse_header(std::string("\x81\x7D", 2), Role::Client, 125)), "op 1 fin len 125 size 2");
  EXPECT_EQ(describe(parse_header(std::string("\x81\x7E\x00\x7E", 4), Role::Client, 125)),
            "error: frame of 126 bytes is too large");
  EXPECT_EQ(describe(parse_header("\x81\xFF" + be64(1000), Role::Server, 999)),
            "error: frame of 1000 bytes is too large");
}

// Decodes a client frame written by append_frame: (opcode, unmasked payload, header size).
struct Written {
  int opcode;
  std::string payload;
  std::size_t header;
};

Written read_client_frame(const std::vector<char>& bytes) {
  auto h = parse_header(std::string_view(bytes.data(), bytes.size()), Role::Server);
  EXPECT_TRUE(h && *h);
  EXPECT_TRUE((*h)->fin && (*h)->masked && !(*h)->rsv1);
  EXPECT_EQ((*h)->frame_size(), bytes.size());
  std::string payload(bytes.data() + (*h)->size, (*h)->payload_len);
  apply_mask(payload.data(), payload.size(), (*h)->mask);
  return {(*h)->opcode, payload, (*h)->size};
}

TEST(FrameWrite, ShortestLengthCodeAndMaskedPayload) {
  struct Case {
    std::size_t len;
    std::size_t header;
    unsigned char code;
  };
  for (Case c : {Case{0, 6, 0}, Case{125, 6, 125}, Case{126, 8, 126}, Case{1000, 8, 126}, Case{65535, 8, 126},
                 Case{65536, 14, 127}, Case{70000, 14, 127}}) {
    std::string payload(c.len, '\0');
    for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::vector<char> out{'x'};  // appended after what is there
    append_frame(out, opcode::kText, payload, 0x04030201);
    ASSERT_EQ(out.size(), 1 + framed_size(c.len));
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(out[2]), 0x80 | c.code);
    // The key's bytes are little-endian on the wire.
    EXPECT_EQ(std::string(out.begin() + 1 + c.header - 4, out.begin() + 1 + c.header), "\x01\x02\x03\x04");
    std::vector<char> frame(out.begin() + 1, out.end());
    auto w = read_client_frame(frame);
    EXPECT_EQ(w.opcode, 1);
    EXPECT_EQ(w.header, c.header);
    EXPECT_EQ(w.payload, payload) << c.len;
  }
}

// A server's headers: no mask bit, no key, the shortest length code.
TEST(FrameWrite, ServerHeadersAreUnmasked) {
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
    unsigned char out[kMaxHeader];
    const std::size_t n = write_header(out, opcode::kText, c.len, Role::Server);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.header) << c.len;
  }
}

TEST(FrameWrite, MaskingXorsKeyByteIModFour) {
  std::vector<char> out;
  append_frame(out, opcode::kPong, "abcdef", 0x000000FF);
  const std::string masked(out.begin() + 6, out.end());
  EXPECT_EQ(masked, std::string("\x9E" "bcd" "\x9A" "f"));
}

// Every status code: echoed when it may be sent, answered with 1002 when it may not; a reason
// that is not UTF-8 is answered with 1007, a lone byte with 1002.
TEST(CloseVerdict, EveryCodeEchoedOnlyWhenItMayBeSent) {
  auto code = [](unsigned c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; };
  for (unsigned c = 0; c <= 0xFFFF; ++c) {
    const bool sendable = (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
    const std::string payload = code(c) + "reason";
    const CloseVerdict v = judge_close(payload);
    if (sendable) {
      ASSERT_EQ(v.reply, code(c)) << c;
      ASSERT_EQ(v.fault, "") << c;
    } else {
      ASSERT_EQ(v.reply, code(1002)) << c;
      ASSERT_EQ(v.fault, "invalid close code " + std::to_string(c));
    }
  }
  struct Case {
    std::string payload;
    std::string reply;
    std::string fault;
  };
  const Case cases[] = {
      {"", "", ""},
      {std::string(1, '\x03'), code(1002), "close frame with a 1-byte payload"},
      {code(1000), code(1000), ""},
      {code(1001) + "caf\xC3\xA9 \xF0\x9F\x98\x80", code(1001), ""},
      {code(1000) + "\xFF", code(1007), "close reason is not valid UTF-8"},
      {code(4000) + "ok\xC3", code(1007), "close reason is not valid UTF-8"},
      {code(3000) + "\xED\xA0\x80", code(1007), "close reason is not valid UTF-8"},  // a surrogate
      {code(1004) + "\xFF", code(1002), "invalid close code 1004"},  // the code is judged first
  };
  for (const auto& c : cases) {
    const CloseVerdict v = judge_close(c.payload);
    EXPECT_EQ(v.reply, c.reply) << c.fault;
    EXPECT_EQ(v.fault, c.fault);
  }
}

TEST(MaskKeys, SipHash13OfTheLittleEndianCounter) {
  // Reference: SipHash-1-3 under the key 00..0f of the counters 1 and 2, low 32 bits.
  MaskKeys keys({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL});
  EXPECT_EQ(keys.next(), 0xe472f19bu);
  EXPECT_EQ(keys.next(), 0x024fc6ecu);
}

TEST(MaskKeys, EveryGeneratorOnAThreadHasItsOwnKey) {
  MaskKeys a, b;
  EXPECT_NE(a.next(), b.next());
}

}  // namespace
