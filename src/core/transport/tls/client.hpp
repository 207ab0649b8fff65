// TLS on top of any connected stream (a socket, a proxy tunnel, another TLS stream): the
// client handshake with the shared configuration, and the resulting stream.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/transport/stream.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::transport::tls {

// Whom the handshake is with: it names the party in error texts.
enum class Peer { GameServer, Proxy };

// Runs the client handshake on `stream` for `host` (a DNS name or an IP literal) and returns
// the TLS stream over it. Errors are TlsFailed: "invalid TLS server name '{}': {}" (or
// "invalid proxy TLS server name ...") for an unusable host, and "TLS handshake with the
// game server failed: {}" (or "... with proxy failed: {}") carrying the library's
// description, "tls handshake eof" when the peer closes during the handshake.
//
// The returned stream keeps the Stream contract with one addition: its read and write share
// one TLS engine, so their completions must run on one strand (the session's).
asio::awaitable<Result<StreamPtr>> connect(StreamPtr stream, std::string host, Peer peer);

// The same with another root set; only tests have one.
asio::awaitable<Result<StreamPtr>> connect(StreamPtr stream, std::string host, Peer peer, ConfigPtr config);

}  // namespace quvo::transport::tls
