// The common answer of the proxy reply parsers: they are handed every byte received so far
// and say whether the reply is complete, still needs bytes, or has failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quvo::codec::proxy {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Parsed {
  enum class State : std::uint8_t { NeedMore, Done, Failed };

  State state = State::NeedMore;
  std::size_t size = 0;    // Done: the reply's length; any bytes after it belong to the tunnel
  std::uint8_t value = 0;  // Done: what the reply chose, where it chooses (a SOCKS5 method)
  std::string error;       // Failed: the client's message

  static Parsed need_more() { return {}; }
  static Parsed done(std::size_t size, std::uint8_t value = 0) { return {State::Done, size, value, {}}; }
  static Parsed failed(std::string error) { return {State::Failed, 0, 0, std::move(error)}; }

  bool operator==(const Parsed&) const = default;
};

}  // namespace quvo::codec::proxy
