// The relay's Host made of a client.
#include "core/client/relay_host.hpp"

#include "core/client/send.hpp"

namespace quvo::client {

// Dereferences the optional token without a check, so the client's settings must carry one.
std::shared_ptr<const relay::Host> relay_host(std::shared_ptr<ClientShared> shared) {
  auto host = std::make_shared<relay::Host>();
  host->feed = shared->relay_feed;
  host->stop = shared->shutdown_signal;
  host->token = *shared->settings.ws_proxy_token;
  // The lambda takes ownership of `shared`, keeping the client state alive for as long as the host
  // can inject.
  host->inject = [shared = std::move(shared)](Text text) { inject(*shared, std::move(text)); };
  return host;
}

}  // namespace quvo::client
