// permessage-deflate: the mode a response negotiates, and the inflater's limits, errors,
// context modes and the memory it gives back when idle.
#include <gtest/gtest.h>

#include "codec/ws/server_frames.hpp"
#include "core/codec/ws/deflate.hpp"

namespace {

using namespace quvo;
using namespace quvo::codec::ws;
using quvo::testing::Compressor;

struct ModeCase {
  const char* extensions;
  DeflateMode mode;
};

class Negotiation : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Negotiation, ModeFromExtensions) { EXPECT_EQ(negotiate_deflate(GetParam().extensions), GetParam().mode); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Negotiation,
    ::testing::Values(ModeCase{"", DeflateMode::None},
                      ModeCase{"permessage-deflate", DeflateMode::KeepContext},
                      ModeCase{"  permessage-deflate  ", DeflateMode::KeepContext},
                      // White space is Unicode's, as everywhere a text is trimmed.
                      ModeCase{"\u00A0permessage-deflate;\u3000server_no_context_takeover", DeflateMode::ResetPerMessage},
                      ModeCase{"permessage-deflate; server_no_context_takeover", DeflateMode::ResetPerMessage},
                      ModeCase{"permessage-deflate;server_no_context_takeover", DeflateMode::ResetPerMessage},
                      ModeCase{"permessage-deflate; server_no_context_takeover =1", DeflateMode::ResetPerMessage},
                      ModeCase{"permessage-deflate; client_max_window_bits=15; server_max_window_bits=10",
                               DeflateMode::KeepContext},
                      ModeCase{"permessage-deflate; client_no_context_takeover", DeflateMode::KeepContext},
                      ModeCase{"permessage-deflate; SERVER_NO_CONTEXT_TAKEOVER", DeflateMode::KeepContext},
                      ModeCase{"Permessage-Deflate", DeflateMode::None},
                      ModeCase{"permessage-deflate-x", DeflateMode::None},
                      ModeCase{"x-webkit-deflate-frame; server_no_context_takeover", DeflateMode::None},
                      ModeCase{"foo, permessage-deflate; server_no_context_takeover", DeflateMode::ResetPerMessage},
                      ModeCase{"permessage-deflate, permessage-deflate; server_no_context_takeover",
                               DeflateMode::KeepContext},
                      ModeCase{"permessage-deflate; x, server_no_context_takeover", DeflateMode::KeepContext}));

std::string inflate_text(Inflater& in, std::string_view payload) {
  auto r = in.inflate(payload);
  return r ? *r : "error: " + r.error().message();
}

struct InflateCase {
  std::string payload;
  std::string expected;
};

class InflateBytes : public ::testing::TestWithParam<InflateCase> {};

TEST_P(InflateBytes, OutputOrError) {
  Inflater in(DeflateMode::KeepContext);
  EXPECT_EQ(inflate_text(in, GetParam().payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, InflateBytes,
    ::testing::Values(
        InflateCase{Compressor().message("hello"), "hello"},
        InflateCase{Compressor().message(""), ""},
        InflateCase{std::string("\xf2\x48\xcd\xc9\xc9\x07\x00", 7), "Hello"},  // RFC 7692's example
        InflateCase{std::string("\xf2\x48\xcd\xc9\xc9\x07\x00\x00\x00\xff\xff", 11), "Hello"},  // tail left on
        InflateCase{Compressor().message("done", true), "done"},  // final block: the tail is not read
        InflateCase{"", ""},
        InflateCase{std::string("\xFF", 1), "error: websocket error: could not inflate a message: invalid block type"},
        InflateCase{std::string("\x00\x05\x00\x00\x00", 5),
                    "error: websocket error: could not inflate a message: invalid stored block lengths"}));

TEST(Inflater, KeepContextCarriesTheWindowResetDoesNot) {
  const std::string text(300, 'k');
  Compressor z(false);
  const std::string first = z.message(text), second = z.message(text);
  EXPECT_LT(second.size(), first.size());  // the second refers back

  Inflater keep(DeflateMode::KeepContext);
  EXPECT_EQ(inflate_text(keep, first), text);
  EXPECT_EQ(inflate_text(keep, second), text);

  Inflater reset(DeflateMode::ResetPerMessage);
  EXPECT_EQ(inflate_text(reset, first), text);
  EXPECT_EQ(inflate_text(reset, second), "error: websocket error: could not inflate a message: invalid distance too far back");

  Compressor fresh(true);
  Inflater reset2(DeflateMode::ResetPerMessage);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inflate_text(reset2, fresh.message(text)), text);
}

// A sender may end its deflate stream (final block) and start a new one that still refers to
// what it sent before; the next message must not come out empty.
TEST(Inflater, NewStreamAfterAFinalBlockKeepsTheWindow) {
  Compressor z(false);
  Inflater in(DeflateMode::KeepContext);
  EXPECT_EQ(inflate_text(in, z.message("some history to refer to", true)), "some history to refer to");
  z.set_dictionary("some history to refer to");
  EXPECT_EQ(inflate_text(in, z.message("history to refer to, again")), "history to refer to, again");
}

TEST(Inflater, IdleMemoryIsGivenBack) {
  Inflater none(DeflateMode::KeepContext);
  EXPECT_EQ(none.held_bytes(), 0u);  // nothing until a compressed message comes

  // Reset per message: everything goes.
  Compressor fresh(true);
  Inflater reset(DeflateMode::ResetPerMessage);
  ASSERT_EQ(inflate_text(reset, fresh.message("abc")), "abc");
  EXPECT_GT(reset.held_bytes(), 32768u);
  reset.trim();
  EXPECT_EQ(reset.held_bytes(), 0u);
  EXPECT_EQ(inflate_text(reset, fresh.message("abc")), "abc");

  // Keep context with a short history: the history stays as bytes and is still referred to.
  Compressor z(false);
  Inflater keep(DeflateMode::KeepContext);
  const std::string text = "a short message that the next one repeats";
  ASSERT_EQ(inflate_text(keep, z.message(text)), text);
  keep.trim();
  EXPECT_LE(keep.held_bytes(), 64u);
  const std::string again = z.message(text);
  EXPECT_LT(again.size(), 12u);
  EXPECT_EQ(inflate_text(keep, again), text);

  // A full window stays live: saving it would cost more than it gives back.
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 23);
  ASSERT_EQ(inflate_text(keep, z.message(big)), big);
  keep.trim();
  EXPECT_GT(keep.held_bytes(), 32768u);
  EXPECT_EQ(inflate_text(keep, z.message(text)), text);
}

// A decompression bomb runs in a child: at the limit it is accepted, one byte more is refused,
// and the output never grows past the limit plus one byte.
TEST(InflaterDeathTest, SixtyFourMebibytesAcceptedOneMoreRefused) {
  EXPECT_EXIT(
      {
        const std::string limit(67108864, 'q');
        Compressor z(false, 9);
        Inflater in(DeflateMode::KeepContext);
        auto ok = in.inflate(z.message(limit));
        bool good = ok && ok->size() == limit.size() && *ok == limit;
        Compressor z2(false, 9);
        Inflater in2(DeflateMode::KeepContext);
        auto over = in2.inflate(z2.message(limit + "q"));
        good = good && !over &&
               over.error().message() == "websocket error: a message inflates to more than 67108864 bytes";
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
