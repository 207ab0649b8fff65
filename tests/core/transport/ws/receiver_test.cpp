// The receiving side without I/O: server byte streams in, events out. Every stream is also fed
// cut at every split point and byte by byte, and must give the same events.
#include <gtest/gtest.h>

#include <vector>

#include "core/transport/ws/receiver.hpp"
#include "transport/ws/receive_events.hpp"
#include "transport/ws/server_frames.hpp"

namespace {

using namespace quvo;
using namespace quvo::transport::ws;
using quvo::testing::be64;
using quvo::testing::Compressor;
using quvo::testing::receive_events;
using quvo::testing::server_frame;

// One server byte stream, its negotiated deflate mode, and the event texts receive_events must
// produce, in order. The name becomes the name of the test instance.
struct StreamCase {
  const char* name;
  DeflateMode mode;
  std::string bytes;
  std::vector<std::string> expected;
};

class ServerStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ServerStreams, SameEventsHoweverCut) {
  const auto& c = GetParam();
  const std::string_view all = c.bytes;
  EXPECT_EQ(receive_events(c.mode, {all}), c.expected);
  // Then every two-piece split from 1 to size-1, so a cut falls inside every header, length field
  // and payload. ASSERT stops at the first bad cut rather than repeating one failure for every
  // later position.
  for (std::size_t at = 1; at < all.size(); ++at)
    ASSERT_EQ(receive_events(c.mode, {all.substr(0, at), all.substr(at)}), c.expected) << "cut at " << at;
  std::vector<std::string_view> bytes;
  // The views point into c.bytes, which outlives the call, so the one-byte pieces stay valid.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(receive_events(c.mode, bytes), c.expected);
}

// Builds one final text frame with the mask bit set and a 4-byte key, XORing each payload byte
// with key[i % 4]. For "hi" that is 'h'^0x11 and 'i'^0x22. The case masked_by_server expects the
// receiver to unmask such a frame rather than refuse it.
std::string masked_frame(std::string_view payload) {
  std::string out = "\x81";
  // The length goes into the 7-bit field, so this builder holds only for payloads of at most 125
  // bytes.
  out.push_back(static_cast<char>(0x80 | payload.size()));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// Opcode 1, final, with RSV1 set to mark the payload as compressed.
std::string compressed_frame(Compressor& z, std::string_view text) { return server_frame(1, z.message(text), true, true); }

// Two messages where the second refers back to the first when the window is kept.
std::string shared_window_stream() {
  // Compressor(false) keeps its window between messages, so the second copy of the same text can
  // be encoded as references into the first.
  Compressor z(false);
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  // The first frame is built in its own statement because the operands of + have no fixed order of
  // evaluation, and the compressor must see the messages in stream order.
  std::string first = compressed_frame(z, text);
  return first + compressed_frame(z, text);
}

std::string fresh_window_stream() {
  // Compressor(true) starts each message with an empty window, so each frame inflates on its own.
  Compressor z(true);
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  std::string first = compressed_frame(z, text);
  return first + compressed_frame(z, text);
}

std::string compressed_fragments() {
  Compressor z;
  // The compressed payload is split at bytes 5 and 12 into three frames, with a Ping "p" between
  // the first and the second. Only the first frame carries RSV1; continuations must not.
  const std::string payload = z.message("fragmented and compressed");
  return server_frame(1, payload.substr(0, 5), false, true) + server_frame(9, "p") +
         server_frame(0, payload.substr(5, 7), false) + server_frame(0, payload.substr(12), true);
}

const std::string kFox = "the quick brown fox jumps over the lazy dog, again and again";
// 200 bytes is more than 125, so server_frame must use the 16-bit length code.
const std::string k200(200, 'z');

// A Ping shows as "ping:" with its payload in hex. A Close shows as "close:" with its two status
// bytes in hex, or empty for a 0- or 1-byte payload. Binary is decoded lossily, so FF becomes EF
// BF BD. Nothing follows a Close or an error, so the "zz" after the Close yields nothing. 67108865
// bytes is one more than the accepted 67108864.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ServerStreams,
    ::testing::Values(
        StreamCase{"hi", DeflateMode::None, std::string("\x81\x02hi"), {"hi"}},
        StreamCase{"fragments_with_ping", DeflateMode::None,
                   server_frame(1, "abc", false) + server_frame(9, "png") + server_frame(0, "def", false) +
                       server_frame(0, "ghi"),
                   {"ping:706e67", "abcdefghi"}},
        StreamCase{"empty_and_16bit_length", DeflateMode::None, server_frame(1, "") + server_frame(2, k200), {"", k200}},
        StreamCase{"pong_ignored", DeflateMode::None, server_frame(10, "x") + server_frame(1, "y"), {"y"}},
        StreamCase{"masked_by_server", DeflateMode::None, masked_frame("hi") + server_frame(1, "!"), {"hi", "!"}},
        StreamCase{"binary_lossy", DeflateMode::None, std::string("\x82\x02\xFF\x41"), {"\xEF\xBF\xBD" "A"}},
        StreamCase{"truncated_utf8_lossy", DeflateMode::None, server_frame(1, "ok\xE2\x82"), {"ok\xEF\xBF\xBD"}},
        StreamCase{"close_with_reason", DeflateMode::None, server_frame(1, "a") + server_frame(8, "\x03\xE9" "bye") + "zz",
                   {"a", "close:03e9"}},
        StreamCase{"close_one_byte", DeflateMode::None, server_frame(8, "\x03"), {"close:"}},
        StreamCase{"close_empty", DeflateMode::None, server_frame(8, ""), {"close:"}},
        StreamCase{"rsv1_on_control_frame_allowed", DeflateMode::None, server_frame(9, "a", true, true), {"ping:61"}},
        StreamCase{"continuation_without_message", DeflateMode::None, server_frame(0, "x"),
                   {"error: continuation frame without a message"}},
        StreamCase{"message_inside_message", DeflateMode::None, server_frame(1, "a", false) + server_frame(1, "b"),
                   {"error: new message started before the previous one ended"}},
        StreamCase{"binary_inside_message", DeflateMode::KeepContext,
                   server_frame(2, "a", false) + server_frame(2, "b", false),
                   {"error: new message started before the previous one ended"}},
        StreamCase{"compressed_without_deflate", DeflateMode::None, server_frame(1, "a", true, true),
                   {"error: compressed frame without negotiated permessage-deflate"}},
        StreamCase{"rsv1_on_continuation", DeflateMode::KeepContext,
                   server_frame(1, "a", false) + server_frame(0, "b", true, true),
                   {"error: RSV1 set on a continuation frame"}},
        StreamCase{"unknown_opcode_3", DeflateMode::None, server_frame(1, "a") + server_frame(3, ""),
                   {"a", "error: unknown opcode 0x3"}},
        StreamCase{"unknown_opcode_b", DeflateMode::None, server_frame(0xB, "xyz"), {"error: unknown opcode 0xb"}},
        StreamCase{"ping_without_fin", DeflateMode::None, server_frame(9, "", false), {"error: invalid control frame"}},
        StreamCase{"ping_of_126_bytes", DeflateMode::None, server_frame(9, std::string(126, 'p')),
                   {"error: invalid control frame"}},
        StreamCase{"close_of_126_bytes", DeflateMode::None, server_frame(8, std::string(126, 'c')),
                   {"error: invalid control frame"}},
        StreamCase{"rsv2", DeflateMode::KeepContext, std::string("\xA1\x00", 2), {"error: server frame has RSV2/RSV3 set"}},
        StreamCase{"rsv3", DeflateMode::None, std::string("\x91\x00", 2), {"error: server frame has RSV2/RSV3 set"}},
        StreamCase{"too_large", DeflateMode::None, "\x81\x7F" + be64(67108865),
                   {"error: frame of 67108865 bytes is too large"}},
        StreamCase{"two_to_the_63", DeflateMode::None, "\x81\x7F" + be64(std::uint64_t{1} << 63),
                   {"error: frame of 9223372036854775808 bytes is too large"}},
        StreamCase{"compressed_keep_context", DeflateMode::KeepContext, shared_window_stream(), {kFox, kFox}},
        StreamCase{"compressed_reset", DeflateMode::ResetPerMessage, fresh_window_stream(), {kFox, kFox}},
        StreamCase{"shared_window_needs_keep_context", DeflateMode::ResetPerMessage, shared_window_stream(),
                   {kFox, "error: could not inflate a message: invalid distance too far back"}},
        StreamCase{"compressed_fragments", DeflateMode::KeepContext, compressed_fragments(),
                   {"ping:70", "fragmented and compressed"}},
        StreamCase{"corrupt_deflate", DeflateMode::KeepContext, server_frame(1, "\xFF\xFF\xFF", true, true),
                   {"error: could not inflate a message: invalid block type"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The size of a fragmented message counts across its frames: 67108854 plus 10 bytes make exactly
// 67108864, so one more payload byte would pass the limit.
TEST(Receiver, FragmentedMessageOverTheLimitIsRefusedAtTheHeader) {
  Receiver r(DeflateMode::None);
  std::string first = server_frame(1, std::string(67108864 - 10, 'a'), false);
  // Consumed means the frame was taken whole but no message is complete yet, since FIN is clear.
  ASSERT_EQ(r.step(std::span<char>(first.data(), first.size()))->kind, Inbound::Kind::Consumed);
  std::string ok = server_frame(0, std::string(10, 'b'), false);
  ASSERT_EQ(r.step(std::span<char>(ok.data(), ok.size()))->kind, Inbound::Kind::Consumed);
  // Only the header of the next fragment: refused before its payload is waited for.
  std::string more("\x00\x01", 2);
  auto step = r.step(std::span<char>(more.data(), more.size()));
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().message(), "websocket error: fragmented message is too large");
}

// The limit is inclusive: a message of exactly 67108864 bytes completes when an empty final
// continuation adds nothing to it.
TEST(Receiver, FinalEmptyContinuationAtTheLimitCompletes) {
  Receiver r(DeflateMode::None);
  std::string first = server_frame(1, std::string(67108864, 'a'), false);
  ASSERT_EQ(r.step(std::span<char>(first.data(), first.size()))->kind, Inbound::Kind::Consumed);
  std::string last = server_frame(0, "");
  auto step = r.step(std::span<char>(last.data(), last.size()));
  ASSERT_TRUE(step.ok());
  ASSERT_EQ(step->kind, Inbound::Kind::Message);
  EXPECT_EQ(step->message->size(), 67108864u);
}

}  // namespace
