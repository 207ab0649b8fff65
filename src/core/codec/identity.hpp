// The browser a WebSocket connection presents itself as: which User-Agent a client uses, and
// the client-hint headers a browser with that User-Agent would send. Pure and deterministic:
// the same options give the same identity on every connection and in every process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvo::codec {

// The User-Agent when neither one nor a candidate list is given.
inline constexpr std::string_view kDefaultUserAgent = "QUVO-Kest/0.1";

// `user_agent` when given; else the candidate picked by the FNV-1a hash of `username` (no
// bytes hashed without one); else the default.
std::string choose_user_agent(const std::optional<std::string>& user_agent,
                              const std::optional<std::vector<std::string>>& candidates,
                              const std::optional<std::string>& username);

// Whether a browser with this User-Agent sends client hints at all (Firefox does not).
bool sends_client_hints(std::string_view user_agent) noexcept;

// The "sec-ch-ua" value for an Edge or Chrome User-Agent; none for other browsers.
std::optional<std::string> brand_list(std::string_view user_agent);

// The "sec-ch-ua-platform" value: "Windows", "macOS" or "Linux", quotes included.
std::string_view platform_hint(std::string_view user_agent) noexcept;

}  // namespace quvo::codec
