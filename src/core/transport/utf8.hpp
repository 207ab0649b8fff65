// Strict UTF-8 validation of received message bytes, with the position and length of the
// first bad sequence in the form the error texts report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::transport {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Bytes of the bad sequence; 0 when the input ends inside a sequence that could still be
  // completed by more bytes.
  std::uint8_t error_len = 0;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string describe() const;
};

// No value when `bytes` is valid UTF-8 (surrogates and overlong forms are invalid).
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace quvo::transport
