// The receiving side without I/O, at either end: byte streams in, events out. Every stream is
// also fed cut at every split point and byte by byte, and must give the same events.
#include <gtest/gtest.h>

#include <vector>

#include "codec/ws/receive_events.hpp"
#include "codec/ws/server_frames.hpp"
#include "core/codec/ws/receiver.hpp"

namespace {

using namespace quvo;
using namespace quvo::codec::ws;
using quvo::testing::be64;
using quvo::testing::Compressor;
using quvo::testing::receive_events;
using quvo::testing::server_frame;

// One stream for the receiver: its bytes, the events expected as receive_events writes them, and
// the role and payload limit the Receiver is built with. By default the receiver is a client
// reading a server.
struct StreamCase {
  const char* name;
  DeflateMode mode;
  std::string bytes;
  std::vector<std::string> expected;
  Role role = Role::Client;
  std::uint64_t limit = kMaxPayload;
};

// The same bytes are fed whole, then as two chunks at each cut point, then one byte per chunk, and
// every way of feeding must give the same events. Results that depend on how reads split the
// stream fail here.
void expect_same_events_however_cut(const StreamCase& c) {
  const std::string_view all = c.bytes;
  auto events = [&](const std::vector<std::string_view>& chunks) {
    return receive_events(c.role, c.mode, chunks, nullptr, c.limit);
  };
  EXPECT_EQ(events({all}), c.expected);
  // ASSERT stops at the first bad cut, so one fault does not report once for each offset.
  for (std::size_t at = 1; at < all.size(); ++at)
    ASSERT_EQ(events({all.substr(0, at), all.substr(at)}), c.expected) << "cut at " << at;
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(events(bytes), c.expected);
}

// A client reading a server.
class ServerStreams : public ::testing::TestWithParam<StreamCase> {};

// name is used as the test's name, through the generator at the end of the instantiation.
TEST_P(ServerStreams, SameEventsHoweverCut) { expect_same_events_however_cut(GetParam()); }

// A FIN text frame with the mask bit set and a fixed 4-byte key, each payload byte XORed with
// key[i % 4]. The length goes in the 7-bit field, so the payload must stay under 126 bytes.
std::string masked_frame(std::string_view payload) {
  std::string out = "\x81";
  out.push_back(static_cast<char>(0x80 | payload.size()));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return out;
}

// A whole text message in one frame with RSV1 set (the last two arguments), holding what the
// Compressor made of the text.
std::string compressed_frame(Compressor& z, std::string_view text) { return server_frame(1, z.message(text), true, true); }

// Two messages where the second refers back to the first when the window is kept.
std::string shared_window_stream() {
  // One Compressor for both frames, so the second frame's payload can point back into the first;
  // the shared_window_needs_keep_context case below shows that it does.
  Compressor z(false);
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  std::string first = compressed_frame(z, text);
  return first + compressed_frame(z, text);
}

std::string fresh_window_stream() {
  // Both frames come from one Compressor again, but this stream inflates fine when the window is
  // reset per message.
  Compressor z(true);
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
  std::string first = compressed_frame(z, text);
  return first + compressed_frame(z, text);
}

// One compressed payload split at bytes 5 and 12 over three frames, with RSV1 only on the first
// and a ping after the first fragment. The ping is reported at once, before the message it
// interrupts is done.
std::string compressed_fragments() {
  Compressor z;
  const std::string payload = z.message("fragmented and compressed");
  return server_frame(1, payload.substr(0, 5), false, true) + server_frame(9, "p") +
         server_frame(0, payload.substr(5, 7), false) + server_frame(0, payload.substr(12), true);
}

const std::string kFox = "the quick brown fox jumps over the lazy dog, again and again";
// 200 bytes is more than 125, so the frames holding it take the 16-bit length form.
const std::string k200(200, 'z');

// Client-side cases: binary messages and bad text turn into replacement characters instead of
// failing; a Close reports its status bytes as the reply payload and drops the reason; bytes after
// a Close are never read; a faulty Close is answered with a status of its own and then the fault.
// too_large is one byte past the 67108864 that the later tests fill exactly, and a length with the
// top bit set still shows as a number in the error.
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
        StreamCase{"close_one_byte", DeflateMode::None, server_frame(8, "\x03"),
                   {"close:03ea", "error: close frame with a 1-byte payload"}},
        StreamCase{"close_empty", DeflateMode::None, server_frame(8, ""), {"close:"}},
        StreamCase{"close_code_never_sent", DeflateMode::None, server_frame(8, "\x03\xEE" "abnormal"),
                   {"close:03ea", "error: invalid close code 1006"}},
        StreamCase{"close_reason_not_text", DeflateMode::None, server_frame(8, "\x0F\xA0" "\xFF"),
                   {"close:03ef", "error: close reason is not valid UTF-8"}},
        StreamCase{"rsv1_on_ping", DeflateMode::KeepContext, server_frame(9, "a", true, true),
                   {"error: RSV1 set on a control frame"}},
        StreamCase{"rsv1_on_pong", DeflateMode::None, server_frame(10, "a", true, true),
                   {"error: RSV1 set on a control frame"}},
        StreamCase{"rsv1_on_close", DeflateMode::KeepContext, server_frame(8, "\x03\xE8", true, true),
                   {"error: RSV1 set on a control frame"}},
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

// A server reading a client (the local endpoint reading a program): frames must be masked, no
// deflate was negotiated, text must be UTF-8, and a binary message is handed on as it came.
class ClientStreams : public ::testing::TestWithParam<StreamCase> {};

// Same check as for server streams, with the Receiver in the Server role.
TEST_P(ClientStreams, SameEventsHoweverCut) { expect_same_events_however_cut(GetParam()); }

// One frame as a client sends it: masked unless told otherwise.
std::string client_frame(std::uint8_t op, std::string_view payload, bool fin = true, bool masked = true,
                         unsigned char rsv = 0) {
  // append_frame masks with the fixed key given, so the bytes are the same on every run.
  std::vector<char> out;
  append_frame(out, op, payload, 0x9e3779b9u);
  std::string bytes(out.begin(), out.end());
  // Clearing the top bit of the first byte clears FIN, which makes a non-final fragment.
  if (!fin) bytes[0] = static_cast<char>(bytes[0] & 0x7f);
  // rsv is ORed into the first byte: 0x40 sets RSV1 and 0x20 sets RSV2, as the cases use them.
  bytes[0] = static_cast<char>(bytes[0] | rsv);
  if (!masked) {  // drop the key and unmask
    // The key sits just before the payload; for "hi" the frame is 2 + 4 + 2 = 8 bytes, so the key
    // is at 8 - 2 - 4 = 2.
    const std::size_t key_at = bytes.size() - payload.size() - 4;
    // The plain payload replaces the masked one along with the key, and the next line clears the
    // mask bit, which gives a well-formed unmasked frame.
    bytes = bytes.substr(0, key_at) + std::string(payload);
    bytes[1] = static_cast<char>(bytes[1] & 0x7f);
  }
  return bytes;
}

StreamCase from_client(const char* name, std::string bytes, std::vector<std::string> expected,
                       std::uint64_t limit = kMaxPayload) {
  // Server role with no deflate, as in a server reading a client; the limit defaults to
  // kMaxPayload.
  return {name, DeflateMode::None, std::move(bytes), std::move(expected), Role::Server, limit};
}

using namespace opcode;
using quvo::testing::hex;

// Server-side cases: binary is handed on as sent even when it would be valid text, text must be
// valid UTF-8 over the whole message, so a character cut between fragments still passes, and a
// ping amid fragments comes out before any message. With a limit of 300, one 301-byte frame fails
// on its own length, and 200 + 101 fails as a fragmented message.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ClientStreams,
    ::testing::Values(
        from_client("text", client_frame(kText, "hello"), {"hello"}),
        from_client("binary_as_sent", client_frame(kBinary, "\xff\xfez"), {"binary:fffe7a"}),
        from_client("binary_that_is_text", client_frame(kBinary, "ab"), {"binary:6162"}),
        from_client("16_bit_length", client_frame(kText, k200), {k200}),
        from_client("empty_text", client_frame(kText, ""), {""}),
        from_client("fragments",
                    client_frame(kText, "hel", false) + client_frame(kContinuation, "l", false) +
                        client_frame(kContinuation, "o"),
                    {"hello"}),
        from_client("binary_fragments", client_frame(kBinary, "ab", false) + client_frame(kContinuation, "cd"),
                    {"binary:61626364"}),
        from_client("character_cut_between_fragments",
                    client_frame(kText, "caf\xc3", false) + client_frame(kContinuation, "\xa9"), {"caf\xc3\xa9"}),
        from_client("ping_between_fragments", client_frame(kText, "he", false) + client_frame(kPing, "x"), {"ping:78"}),
        from_client("pong_is_nothing", client_frame(kPong, "p") + client_frame(kText, "a"), {"a"}),
        from_client("close", client_frame(kClose, "\x03\xe8"), {"close:03e8"}),
        from_client("close_without_status", client_frame(kClose, ""), {"close:"}),
        from_client("close_code_never_sent", client_frame(kClose, "\x03\xed"),
                    {"close:03ea", "error: invalid close code 1005"}),
        from_client("text_not_utf8", client_frame(kText, "ok\xff"), {"error: text message is not valid UTF-8"}),
        from_client("unmasked", client_frame(kText, "hi", true, false), {"error: client frame is not masked"}),
        from_client("rsv1", client_frame(kText, "hi", true, true, 0x40),
                    {"error: compressed frame without negotiated permessage-deflate"}),
        from_client("rsv1_on_a_ping", client_frame(kPing, "x", true, true, 0x40),
                    {"error: RSV1 set on a control frame"}),
        from_client("rsv2", client_frame(kText, "hi", true, true, 0x20), {"error: client frame has RSV2/RSV3 set"}),
        from_client("unknown_data_opcode", client_frame(0x3, "hi"), {"error: unknown opcode 0x3"}),
        from_client("unknown_control_opcode", client_frame(0xB, "hi"), {"error: unknown opcode 0xb"}),
        from_client("fragmented_ping", client_frame(kPing, "x", false), {"error: invalid control frame"}),
        from_client("long_ping", client_frame(kPing, std::string(126, 'p')), {"error: invalid control frame"}),
        from_client("stray_continuation", client_frame(kContinuation, "x"),
                    {"error: continuation frame without a message"}),
        from_client("message_inside_a_message", client_frame(kText, "a", false) + client_frame(kText, "b"),
                    {"error: new message started before the previous one ended"}),
        from_client("frame_over_the_limit", client_frame(kText, std::string(301, 'x')),
                    {"error: frame of 301 bytes is too large"}, 300),
        from_client("fragments_over_the_limit",
                    client_frame(kText, std::string(200, 'x'), false) + client_frame(kContinuation, std::string(101, 'y')),
                    {"error: fragmented message is too large"}, 300)),
    [](const auto& info) { return std::string(info.param.name); });

// With the default limit of 67108864, the first two fragments add up to exactly the limit and are
// accepted.
TEST(Receiver, FragmentedMessageOverTheLimitIsRefusedAtTheHeader) {
  Receiver r(Role::Client, DeflateMode::None);
  std::string first = server_frame(1, std::string(67108864 - 10, 'a'), false);
  ASSERT_EQ(r.step(std::span<char>(first.data(), first.size()))->kind, Inbound::Kind::Consumed);
  std::string ok = server_frame(0, std::string(10, 'b'), false);
  ASSERT_EQ(r.step(std::span<char>(ok.data(), ok.size()))->kind, Inbound::Kind::Consumed);
  // Only the header of the next fragment: refused before its payload is waited for.
  std::string more("\x00\x01", 2);
  auto step = r.step(std::span<char>(more.data(), more.size()));
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().message(), "websocket error: fragmented message is too large");
}

// A fragment that fills the limit exactly, then an empty final continuation: the total stays at
// the limit, so the message must complete and not be refused as too large.
TEST(Receiver, FinalEmptyContinuationAtTheLimitCompletes) {
  Receiver r(Role::Client, DeflateMode::None);
  std::string first = server_frame(1, std::string(67108864, 'a'), false);
  ASSERT_EQ(r.step(std::span<char>(first.data(), first.size()))->kind, Inbound::Kind::Consumed);
  std::string last = server_frame(0, "");
  auto step = r.step(std::span<char>(last.data(), last.size()));
  ASSERT_TRUE(step.ok());
  ASSERT_EQ(step->kind, Inbound::Kind::Message);
  EXPECT_EQ(step->message->size(), 67108864u);
}

}  // namespace
