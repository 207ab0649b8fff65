// The client's options as the constructor takes them, with their defaults: the one place they
// are written (ClientSettings starts from them, the binding's signatures are made from them);
// and the settings checked and derived from them once, fixed for the client's life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/transport/route.hpp"
#include "core/transport/tls/config.hpp"

namespace quvo::client {

// A neutral placeholder: scripts talking to a real server pass `origin=`.
inline constexpr std::string_view kDefaultOrigin = "https://play.quvo.example";

// The constructor's arguments after conversion, before the checks.
struct ClientOptions {
  std::string url;
  std::optional<std::string> server_header;
  std::optional<std::string> username;
  std::optional<std::string> proxy;
  std::optional<std::string> user_agent;
  std::optional<std::string> origin;
  std::optional<std::unordered_map<std::int32_t, std::string>> error_codes;
  std::optional<std::vector<std::string>> user_agents;
  std::uint64_t rpc_qsize = 20000;
  std::uint64_t evt_qsize = 20000;
  double connection_delay = 5.0;
  double connection_max_delay = 60.0;
  std::uint64_t max_retries = 50;
  bool force_ws = false;
  bool ws_proxy = false;
  std::uint16_t ws_proxy_port = 8765;
  std::optional<std::string> ws_proxy_token;
  double stable_after = 60.0;
  std::optional<std::vector<std::int32_t>> ok_error_codes;
  // The deadline of one connection attempt, seconds: name lookup, proxy, TCP, TLS and upgrade.
  double connect_timeout = 30.0;
  // PEM text of CA certificates trusted beside the compiled-in roots (TLS to the server and to
  // an HTTPS proxy).
  std::optional<std::string> tls_ca_pem;
};

// The options a constructor call without arguments but the URL gets.
inline const ClientOptions kDefaultOptions{};

// Settings fixed at construction.
struct ClientSettings {
  // `url`, `proxy` and `force_ws` read once: all that connecting and showing the client use.
  transport::Endpoint endpoint;
  std::string server_header;
  std::string origin;
  std::string user_agent;
  std::vector<std::int32_t> ok_error_codes;
  std::unordered_map<std::int32_t, std::string> error_codes;
  std::uint64_t rpc_qsize = kDefaultOptions.rpc_qsize;
  double connection_delay = kDefaultOptions.connection_delay;
  double connection_max_delay = kDefaultOptions.connection_max_delay;
  std::uint64_t max_retries = kDefaultOptions.max_retries;
  double stable_after = kDefaultOptions.stable_after;
  double connect_timeout = kDefaultOptions.connect_timeout;
  // The roots TLS trusts: the compiled-in ones when null, else those and the client's own.
  transport::tls::ConfigPtr tls_roots;
  std::optional<std::string> ws_proxy_token;
  std::uint16_t ws_proxy_port = kDefaultOptions.ws_proxy_port;

  // The description of an error code, or "Unknown error code".
  std::string_view describe(std::int32_t error_code) const;
};

// Runs the checks in order and derives the settings (user agent, origin, the relay's token, the
// endpoint, the TLS roots). Errors: InvalidOption, whose text names the first rule broken.
Result<ClientSettings> make_settings(ClientOptions options);

}  // namespace quvo::client
