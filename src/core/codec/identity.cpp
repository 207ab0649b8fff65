// User-Agent choice and the client hints derived from it.
#include "core/codec/identity.hpp"

#include "core/hash.hpp"

namespace quvo::codec {

namespace {

// Plain substring test; every User-Agent check in this file is a case-sensitive search for a fixed
// fragment.
bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

// The major version after `marker`: the text up to the next "." (or the end), when it is
// digits only; otherwise the version browsers of this generation report.
std::string_view major_version(std::string_view user_agent, std::string_view marker) noexcept {
  // Callers pass only a marker the text is known to contain (brand_list checks it first), so find
  // does not miss here. For "... Chrome/122.0.6261.94 Safari/537.36" and marker "Chrome/", rest
  // starts at "122.0..." and version is "122".
  std::string_view rest = user_agent.substr(user_agent.find(marker) + marker.size());
  std::string_view version = rest.substr(0, rest.find('.'));
  if (version.empty()) return "122";
  for (char c : version)
    if (c < '0' || c > '9') return "122";
  return version;
}

}  // namespace

std::string choose_user_agent(const std::optional<std::string>& user_agent,
                              const std::optional<std::vector<std::string>>& candidates,
                              const std::optional<std::string>& username) {
  if (user_agent) return *user_agent;
  if (candidates && !candidates->empty()) {
    // The pick depends only on the username, so one user gets the same candidate on every
    // connection and in every process. Without a username no bytes are hashed, so all clients
    // without one share a single candidate.
    const std::uint64_t h = hash::fnv1a64(username ? std::string_view(*username) : std::string_view());
    return (*candidates)[h % candidates->size()];
  }
  return std::string(kDefaultUserAgent);
}

// Everything not marked as Firefox counts as sending hints, the default User-Agent included.
bool sends_client_hints(std::string_view user_agent) noexcept { return !contains(user_agent, "Firefox/"); }

std::optional<std::string> brand_list(std::string_view user_agent) {
  std::string_view brand, marker;
  // Edge is tested first so that a User-Agent that also carries "Chrome/" is still reported as
  // Edge.
  if (contains(user_agent, "Edg/")) {
    brand = "Microsoft Edge";
    marker = "Edg/";
  } else if (contains(user_agent, "Chrome/")) {
    brand = "Google Chrome";
    marker = "Chrome/";
  } else {
    return std::nullopt;
  }
  const std::string_view major = major_version(user_agent, marker);
  std::string out;
  out.reserve(64 + brand.size() + 2 * major.size());
  // With brand "Google Chrome" and major "122" this builds "Not A(Brand";v="99", "Google
  // Chrome";v="122", "Chromium";v="122", each name and version quoted.
  out.append("\"Not A(Brand\";v=\"99\", \"").append(brand).append("\";v=\"").append(major);
  out.append("\", \"Chromium\";v=\"").append(major).append("\"");
  return out;
}

std::string_view platform_hint(std::string_view user_agent) noexcept {
  // The first match wins in this order, so a text naming both Windows and Linux reports Windows; a
  // text matching none also falls back to Windows.
  if (contains(user_agent, "Windows")) return "\"Windows\"";
  if (contains(user_agent, "Macintosh")) return "\"macOS\"";
  if (contains(user_agent, "X11") || contains(user_agent, "Linux")) return "\"Linux\"";
  return "\"Windows\"";
}

}  // namespace quvo::codec
