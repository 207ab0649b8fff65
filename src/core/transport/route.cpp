// Reading a client's URL and proxy texts into its endpoint: the transport, the shown texts and
// the route, each part from one parse.
#include "core/transport/route.hpp"

#include "core/codec/url.hpp"

namespace quvo::transport {

namespace {

// Looked for in the text as given, case and all, wherever it stands: a URL that does not parse
// still has a transport to show.
constexpr std::string_view kTcpMarker = "x7q-";
// A plain-TCP server's port when its URL names none.
constexpr std::uint16_t kTcpDefaultPort = 443;

Result<Route> route_to(std::string_view url_text, const std::optional<std::string>& proxy, bool websocket) {
  auto url = codec::parse_url(url_text);
  if (!url) return fail(std::move(url).error());
  Route route;
  if (websocket) {
    auto upgrade = codec::ws::upgrade_for(*url);
    if (!upgrade) return fail(std::move(upgrade).error());
    route.upgrade = std::move(*upgrade);
  }
  if (!url->host || url->host->empty()) return fail(ErrorKind::UrlNoHost, std::string(url_text));
  route.host = std::string(url->host_for_connect());
  // The parser drops a port equal to the scheme's default, so a missing port stands for both;
  // every scheme a WebSocket URL may have has one.
  route.port = url->port.value_or(websocket ? *codec::default_port(url->scheme) : kTcpDefaultPort);
  if (proxy) {
    auto settings = codec::proxy::parse_proxy(*proxy);
    if (!settings) return fail(std::move(settings).error());
    route.proxy = std::move(*settings);
  }
  return route;
}

}  // namespace

Endpoint read_endpoint(std::string_view url, const std::optional<std::string>& proxy, bool force_ws) {
  Endpoint endpoint;
  endpoint.use_websocket = force_ws || url.find(kTcpMarker) == std::string_view::npos;
  endpoint.route = route_to(url, proxy, endpoint.use_websocket);
  endpoint.shown_url = codec::redact_url_password(url);
  if (proxy) endpoint.shown_proxy = codec::proxy::redact_password(*proxy);
  return endpoint;
}

}  // namespace quvo::transport
