// Proxy tunnels are not built yet: every attempt through a proxy fails without touching the
// network, so a configured proxy is never silently bypassed.
#include "core/transport/tunnel.hpp"

namespace quvo::transport {

asio::awaitable<Result<StreamPtr>> open_tunnel(std::string proxy_text, std::string, std::uint16_t) {
  co_return fail(ErrorKind::ProxyConnectFailed, "proxy tunnels are not supported yet: " + proxy_text);
}

}  // namespace quvo::transport
