// Test support for the proxy reply parsers: a readable form of a verdict, and the check that
// feeding a reply cut at any point changes nothing but when the verdict comes.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/transport/proxy/parsed.hpp"

namespace quvo::testing {

using transport::proxy::ByteView;
using transport::proxy::Parsed;

inline std::string show(const Parsed& p) {
  switch (p.state) {
    case Parsed::State::NeedMore: return "need more";
    case Parsed::State::Done: return "done " + std::to_string(p.size) + (p.value ? " value " + std::to_string(p.value) : "");
    case Parsed::State::Failed: return "failed: " + p.error;
  }
  return "?";
}

inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// `parse` on every prefix of `reply` is "need more" or already the final verdict (a failure may
// show as soon as its byte is there), the whole gives `expected`, and bytes behind a complete
// reply (the tunnel's) change nothing.
template <class Parse>
void check_every_cut(Parse parse, std::string_view reply, const std::string& expected) {
  for (std::size_t k = 0; k < reply.size(); ++k) {
    std::string got = show(parse(bytes_of(reply.substr(0, k))));
    if (got != "need more") EXPECT_EQ(got, expected) << "cut at " << k;
    if (expected.rfind("done", 0) == 0) EXPECT_EQ(got, "need more") << "cut at " << k;
  }
  EXPECT_EQ(show(parse(bytes_of(reply))), expected);
  if (expected.rfind("done", 0) == 0) EXPECT_EQ(show(parse(bytes_of(std::string(reply) + "tunnel bytes"))), expected);
}

}  // namespace quvo::testing
