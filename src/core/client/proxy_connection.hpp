// One local program on the local proxy: the token check on its upgrade request, then the relay
// that mirrors the game server's messages to it and injects what it sends, until either side
// ends or a stop request closes it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/client/shared.hpp"
#include "core/result.hpp"

namespace quvo::client {

namespace asio = boost::asio;

// What every local client is refused with, beside the status 401.
inline constexpr std::string_view kTokenRefusal = "invalid or missing token";

struct ProxyTimings {
  // From the accepted socket to the last byte of the upgrade response: a program that never
  // completes its request (or sends it a byte a minute) holds a task and a socket no longer.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
  // How long a Close may take to go out and be answered, and how long a write the program
  // stopped reading may hold up a stop request; the connection is then dropped.
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(2);
};

// Serves one accepted connection to its end; the socket's executor must be a strand of its own.
// The outcome only tells tests how it ended: a failed handshake is WebSocketFailed
// "local proxy handshake: {}" with the reason, a relay that ran is success.
asio::awaitable<Result<void>> serve_local_client(asio::ip::tcp::socket socket, std::shared_ptr<ClientShared> shared,
                                                 ProxyTimings timings = {});

}  // namespace quvo::client
