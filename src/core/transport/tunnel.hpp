// Proxy tunnels: a stream to (host, port) through an HTTP, HTTPS or SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/codec/proxy/settings.hpp"
#include "core/result.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport {

// Errors: for HTTP and HTTPS proxies IoFailed (reaching the proxy), TlsFailed (TLS to an HTTPS
// proxy, verified against `tls`) and ProxyConnectFailed (the CONNECT exchange); for SOCKS
// proxies ProxyConnectFailed for everything, reaching the proxy included.
asio::awaitable<Result<StreamPtr>> open_tunnel(const codec::proxy::Settings& proxy, std::string host, std::uint16_t port,
                                               tls::ConfigPtr tls);

// The handshakes on a stream already connected to the proxy. On success the stream leads to
// (host, port), bytes the proxy sent behind its reply included. ProxyConnectFailed with the
// HTTP CONNECT client's messages ("IO Error: {}", "The end of file is reached", those of
// codec::proxy::parse_connect_response) or the SOCKS5 client's ("IO error: {}", those of
// codec::proxy::socks5).
asio::awaitable<Result<StreamPtr>> http_connect(StreamPtr proxy, std::string host, std::uint16_t port,
                                                codec::proxy::Credentials credentials);
asio::awaitable<Result<StreamPtr>> socks5_connect(StreamPtr proxy, std::string host, std::uint16_t port,
                                                  codec::proxy::Credentials credentials);

}  // namespace quvo::transport
