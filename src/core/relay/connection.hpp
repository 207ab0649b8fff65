// One local program on the local endpoint: its upgrade, then the relay that mirrors the game
// server's messages to it and injects what it sends, until either side ends or a stop request
// closes it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/relay/host.hpp"
#include "core/result.hpp"

namespace quvo::relay {

namespace asio = boost::asio;

// The largest message a program may send; a longer one ends its connection.
inline constexpr std::size_t kProgramMessageLimit = 16 * 1024 * 1024;

struct Timings {
  // From the accepted socket to the last byte of the upgrade response: a program that never
  // completes its request (or sends it a byte a minute) holds a task and a socket no longer.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  // How long a Close may take to go out and be answered, and how long a write the program
  // stopped reading may hold up a stop request; the connection is then dropped.
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(2);
  // How long a program that fell behind may hold up the write under way before it is cut off:
  // one that still reads gets its Close after that write, one that stopped is reset.
  std::chrono::steady_clock::duration behind_limit = std::chrono::seconds(2);
};

// Serves one accepted connection to its end; the socket's executor must be a strand of its own.
// The outcome only tells tests how it ended: a failed upgrade is WebSocketFailed
// "local proxy handshake: {}" with the reason, a relay that ran is success.
asio::awaitable<Result<void>> serve(asio::ip::tcp::socket socket, std::shared_ptr<const Host> host,
                                    Timings timings = {});

}  // namespace quvo::relay
