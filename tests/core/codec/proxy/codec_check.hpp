// Test support for the proxy codecs and the tunnel driver: bytes written as numbers, a readable
// form of a verdict, and the every-prefix check with what a proxy's reply adds to it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/codec/proxy/parsed.hpp"
#include "support/every_prefix.hpp"

namespace quvo::testing {

using codec::proxy::ByteView;
using codec::proxy::Parsed;

inline std::string show(const Parsed& p) {
  switch (p.state) {
    case Parsed::State::NeedMore: return "need more";
    case Parsed::State::Done: return "done " + std::to_string(p.size) + (p.value ? " value " + std::to_string(p.value) : "");
    case Parsed::State::Failed: return "failed: " + p.error;
  }
  return "?";
}

inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string str(const codec::proxy::Bytes& b) { return std::string(b.begin(), b.end()); }
// Bytes written as numbers: S({5, 0}).
inline std::string S(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// `parse` on every prefix of `reply` is "need more" or already the final verdict, the whole
// gives `expected`; a reply that is accepted is complete only at its last byte, and bytes
// behind it (the tunnel's) change nothing.
template <class Parse>
void check_every_cut(Parse parse, std::string_view reply, const std::string& expected) {
  auto verdict = [&](std::string_view b) { return show(parse(bytes_of(b))); };
  check_every_prefix(verdict, reply, expected);
  if (expected.rfind("done", 0) != 0) return;
  EXPECT_EQ(verdict(reply.substr(0, reply.size() - 1)), "need more");
  EXPECT_EQ(verdict(std::string(reply) + "tunnel bytes"), expected);
}

}  // namespace quvo::testing
