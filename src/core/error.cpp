#include "core/error.hpp"

#include <iterator>

namespace quvo {
namespace {

constexpr std::string_view kTemplates[] = {
    "client is not connected",
    "URL has no host: {}",
    "invalid proxy: {}",
    "unsupported proxy scheme: {}",
    "proxy connection failed: {}",
    "TLS error: {}",
    "TCP connection closed with an incomplete packet",
    "invalid UTF-8 packet: {}",
    "websocket error: {}",
    "I/O error: {}",
    "URL parse error: {}",
    "outgoing queue closed",
    "transport send failed: {}",
    "RPC queue limit reached ({})",
    "client already running",
    "client stopped",
    "{}",
    "{}",
    "invalid where_clause JSON: {}",
    "{}",
    "{}",
    "{}",
    "{}",
    "lumra runtime already initialized",
    "{}",
    "TCP message larger than {} bytes",
};
static_assert(std::size(kTemplates) == kErrorKindCount, "one template per kind");

}  // namespace

std::string_view error_template(ErrorKind kind) noexcept {
  return kTemplates[static_cast<std::size_t>(kind)];
}

std::string ClientError::message() const {
  std::string_view tpl = error_template(kind);
  auto at = tpl.find("{}");
  if (at == std::string_view::npos) return std::string(tpl);
  std::string out;
  out.reserve(tpl.size() + detail.size());
  out.append(tpl.substr(0, at)).append(detail).append(tpl.substr(at + 2));
  return out;
}

}  // namespace quvo
