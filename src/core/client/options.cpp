/*
 * Checks the client's options in a fixed order and turns them into the settings the client keeps
 * for its life. make_settings returns InvalidOption at the first rule broken. Nothing is derived
 * from options that fail: the endpoint, user agent, origin, relay token and TLS roots are built
 * only after every check passes. describe answers from the error_codes table those settings hold.
 */
#include "core/client/options.hpp"

#include <cmath>

#include "core/codec/identity.hpp"
#include "core/relay/token.hpp"
#include "core/runtime/queue.hpp"

namespace quvo::client {

std::string_view ClientSettings::describe(std::int32_t error_code) const {
  auto it = error_codes.find(error_code);
  // The view points into the map, so it is valid only while these settings live and that entry is
  // left unchanged.
  return it == error_codes.end() ? std::string_view("Unknown error code") : std::string_view(it->second);
}

Result<ClientSettings> make_settings(ClientOptions o) {
  if (o.rpc_qsize == 0 || o.evt_qsize == 0)
    return fail(ErrorKind::InvalidOption, "rpc_qsize and evt_qsize must be >= 1");
  // Written as !(x > 0) so that NaN fails as well, since any comparison with NaN is false.
  if (!(o.connection_delay > 0) || !(o.connection_max_delay > 0))
    return fail(ErrorKind::InvalidOption, "connection delays must be > 0");
  if (!(o.connect_timeout > 0)) return fail(ErrorKind::InvalidOption, "connect_timeout must be > 0");
  if (std::isnan(o.stable_after) || std::isinf(o.stable_after) || o.stable_after < 0)
    return fail(ErrorKind::InvalidOption, "stable_after must be a finite number >= 0");
  if (o.ws_proxy_token && !relay::is_url_safe_token(*o.ws_proxy_token))
    return fail(ErrorKind::InvalidOption, "ws_proxy_token must be non-empty and URL-safe (A-Z a-z 0-9 - _ . ~)");
  // A queue of this size is a configuration error, not a request for unbounded memory.
  if (o.evt_qsize > rt::kMaxQueueCapacity)
    return fail(ErrorKind::InvalidOption, "evt_qsize must be <= " + std::to_string(rt::kMaxQueueCapacity));
  transport::tls::ConfigPtr tls_roots;
  if (o.tls_ca_pem) {
    auto roots = transport::tls::ClientConfig::with_extra_roots(*transport::tls::default_config(), *o.tls_ca_pem);
    if (!roots) return fail(ErrorKind::InvalidOption, "tls_ca_pem: " + roots.error());
    tls_roots = std::move(*roots);
  }

  ClientSettings s;
  // A token is kept only when ws_proxy is on; one given with the proxy off is still checked above
  // but dropped here.
  if (o.ws_proxy) s.ws_proxy_token = o.ws_proxy_token ? std::move(*o.ws_proxy_token) : relay::generate_token();
  s.endpoint = transport::read_endpoint(o.url, o.proxy, o.force_ws);
  s.user_agent = codec::choose_user_agent(o.user_agent, o.user_agents, o.username);
  s.origin = o.origin ? std::move(*o.origin) : std::string(kDefaultOrigin);
  s.server_header = o.server_header ? std::move(*o.server_header) : std::string();
  // The {0, 453} default applies only when the option is absent; an explicitly empty list stays
  // empty.
  s.ok_error_codes = o.ok_error_codes ? std::move(*o.ok_error_codes) : std::vector<std::int32_t>{0, 453};
  if (o.error_codes) s.error_codes = std::move(*o.error_codes);
  s.rpc_qsize = o.rpc_qsize;
  s.connection_delay = o.connection_delay;
  s.connection_max_delay = o.connection_max_delay;
  s.max_retries = o.max_retries;
  s.stable_after = o.stable_after;
  s.ws_proxy_port = o.ws_proxy_port;
  s.connect_timeout = o.connect_timeout;
  s.tls_roots = std::move(tls_roots);
  return s;
}

}  // namespace quvo::client
