// A stream that first hands out bytes already taken from the one below it: what a proxy sent
// right behind its reply belongs to the tunnel, not to the proxy handshake.
#pragma once

#include "core/codec/proxy/parsed.hpp"
#include "core/transport/stream.hpp"

namespace quvo::transport {

// `inner` itself when `prefix` is empty.
StreamPtr with_prefix(StreamPtr inner, codec::proxy::Bytes prefix);

}  // namespace quvo::transport
