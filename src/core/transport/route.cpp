#include "core/transport/route.hpp"

#include "core/codec/url.hpp"

namespace quvo::transport {

Result<Route> route_to(std::string_view url_text, const std::optional<std::string>& proxy, bool websocket) {
  Route route;
  if (websocket) {
    auto upgrade = codec::ws::handshake_target(url_text);
    if (!upgrade) return fail(std::move(upgrade).error());
    route.upgrade = std::move(*upgrade);
  }
  auto url = codec::parse_url(url_text);
  if (!url) return fail(std::move(url).error());
  if (!url->host || url->host->empty()) return fail(ErrorKind::UrlNoHost, std::string(url_text));
  route.server.host = std::string(url->host_for_connect());
  // The parser drops a port equal to the scheme's default, so a missing port stands for both.
  route.server.port = url->port.value_or(route.upgrade && !route.upgrade->tls ? 80 : 443);
  if (proxy) {
    auto settings = codec::proxy::parse_proxy(*proxy);
    if (!settings) return fail(std::move(settings).error());
    route.proxy = std::move(*settings);
  }
  return route;
}

}  // namespace quvo::transport
