// Proxy tunnels: a stream to (host, port) through an HTTP, HTTPS or SOCKS5 proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/proxy/settings.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport {

// `proxy_text` is already trimmed and non-empty. Errors: those of proxy::parse_proxy; for
// HTTP and HTTPS proxies IoFailed (reaching the proxy), TlsFailed (TLS to an HTTPS proxy,
// verified against the built-in roots) and ProxyConnectFailed (the CONNECT exchange); for
// SOCKS proxies ProxyConnectFailed for everything, reaching the proxy included.
asio::awaitable<Result<StreamPtr>> open_tunnel(std::string proxy_text, std::string host, std::uint16_t port);

// The same with another root set for HTTPS proxies; only tests have one.
asio::awaitable<Result<StreamPtr>> open_tunnel(std::string proxy_text, std::string host, std::uint16_t port,
                                               tls::ConfigPtr tls);

// The handshakes on a stream already connected to the proxy. On success the stream leads to
// (host, port), bytes the proxy sent behind its reply included. ProxyConnectFailed with the
// HTTP CONNECT client's messages ("IO Error: {}", "The end of file is reached", those of
// proxy::parse_connect_response) or the SOCKS5 client's ("IO error: {}", those of
// proxy::socks5).
asio::awaitable<Result<StreamPtr>> http_connect(StreamPtr proxy, std::string host, std::uint16_t port,
                                                proxy::Credentials credentials);
asio::awaitable<Result<StreamPtr>> socks5_connect(StreamPtr proxy, std::string host, std::uint16_t port,
                                                  proxy::Credentials credentials);

}  // namespace quvo::transport
