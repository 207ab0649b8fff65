// Bytes a client's transports move, counted where they read and write: after TLS (what the
// stream gives and takes) and, for WebSocket, before and after inflation.
#pragma once

#include <atomic>
#include <cstdint>

namespace quvo::transport {

struct WireCounters {
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> bytes_inflated{0};  // what compressed messages inflated to
};

}  // namespace quvo::transport
