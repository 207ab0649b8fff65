// Proxy tunnels: a stream to (host, port) through an HTTP, HTTPS or SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/stream.hpp"

namespace quvo::transport {

// `proxy_text` is already trimmed and non-empty.
asio::awaitable<Result<StreamPtr>> open_tunnel(std::string proxy_text, std::string host,
                                               std::uint16_t port);

}  // namespace quvo::transport
