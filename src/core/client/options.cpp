#include "core/client/options.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

namespace quvo::client {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string choose_user_agent(const std::optional<std::string>& user_agent,
                              const std::optional<std::vector<std::string>>& candidates,
                              const std::optional<std::string>& username) {
  if (user_agent) return *user_agent;
  if (candidates && !candidates->empty()) {
    std::uint64_t h = fnv1a64(username ? std::string_view(*username) : std::string_view());
    return (*candidates)[h % candidates->size()];
  }
  return std::string(kDefaultUserAgent);
}

bool is_url_safe_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(const std::array<std::uint64_t, 2>& key, const unsigned char* data, std::size_t len,
                      int c_rounds, int d_rounds) noexcept {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le64(data + i);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) b |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
  s.v3 ^= b;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const unsigned char* data,
                        std::size_t len) noexcept {
  return siphash(key, data, len, 1, 3);
}

std::string generate_proxy_token() {
  std::random_device rd;
  std::array<std::uint64_t, 2> key{};
  for (auto& k : key) k = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (std::uint64_t half = 0; half < 2; ++half) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    unsigned __int128 now = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    unsigned char buf[24];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(half >> (8 * i));
    for (int i = 0; i < 16; ++i) buf[8 + i] = static_cast<unsigned char>(now >> (8 * i));
    std::uint64_t h = siphash13(key, buf, sizeof buf);
    for (int shift = 60; shift >= 0; shift -= 4) token.push_back(kHex[(h >> shift) & 0xf]);
  }
  return token;
}

Result<ClientSettings> make_settings(ClientOptions o) {
  if (o.rpc_qsize == 0 || o.evt_qsize == 0) return fail(ErrorKind::InvalidOption, "rpc_qsize and evt_qsize must be >= 1");
  if (!(o.connection_delay > 0) || !(o.connection_max_delay > 0))
    return fail(ErrorKind::InvalidOption, "connection delays must be > 0");
  if (std::isnan(o.stable_after) || std::isinf(o.stable_after) || o.stable_after < 0)
    return fail(ErrorKind::InvalidOption, "stable_after must be a finite number >= 0");
  if (o.ws_proxy_token && !is_url_safe_token(*o.ws_proxy_token))
    return fail(ErrorKind::InvalidOption, "ws_proxy_token must be non-empty and URL-safe (A-Z a-z 0-9 - _ . ~)");
  // A queue of this size is a configuration error, not a request for unbounded memory.
  if (o.evt_qsize > rt::kMaxQueueCapacity)
    return fail(ErrorKind::InvalidOption, "evt_qsize must be <= " + std::to_string(rt::kMaxQueueCapacity));

  ClientSettings s;
  s.user_agent = choose_user_agent(o.user_agent, o.user_agents, o.username);
  s.origin = o.origin ? std::move(*o.origin) : std::string(kDefaultOrigin);
  if (o.ws_proxy) s.ws_proxy_token = o.ws_proxy_token ? std::move(*o.ws_proxy_token) : generate_proxy_token();
  s.use_websocket = o.force_ws || o.url.find(kTcpMarker) == std::string::npos;
  s.url = std::move(o.url);
  s.server_header = o.server_header ? std::move(*o.server_header) : std::string();
  s.proxy = std::move(o.proxy);
  s.ok_error_codes = o.ok_error_codes ? std::move(*o.ok_error_codes) : std::vector<std::int32_t>{0, 453};
  if (o.error_codes) s.error_codes = std::move(*o.error_codes);
  s.rpc_qsize = o.rpc_qsize;
  s.connection_delay = o.connection_delay;
  s.connection_max_delay = o.connection_max_delay;
  s.max_retries = o.max_retries;
  s.stable_after = o.stable_after;
  s.ws_proxy_port = o.ws_proxy_port;
  return s;
}

}  // namespace quvo::client
