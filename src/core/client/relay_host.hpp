// What a client lends its local endpoint: the feed dispatch publishes on, `inject` into the
// current session, the stop request and the token, all kept alive by the endpoint's tasks.
#pragma once

#include <memory>

#include "core/client/shared.hpp"
#include "core/relay/host.hpp"

namespace quvo::client {

// `shared` must have the local endpoint on (a token and a feed).
std::shared_ptr<const relay::Host> relay_host(std::shared_ptr<ClientShared> shared);

}  // namespace quvo::client
