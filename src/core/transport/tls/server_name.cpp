// Host text to server name: IP literals first, then the DNS name rules of certificates
// (letters, digits, "-" and "_" in labels of 1 to 63 characters, 253 characters in all).
#include "core/transport/tls/server_name.hpp"

#include <boost/asio/ip/address.hpp>

namespace quvo::transport::tls {
namespace {

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool numeric_label = true;
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    numeric_label = true;
    for (char c : label) {
      if (!label_char(c)) return false;
      if (c < '0' || c > '9') numeric_label = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name ending in a number would be an address, and no top-level domain is numeric.
  return !numeric_label;
}

}  // namespace

Result<ServerName, std::string> server_name(std::string_view host) {
  std::string_view bare = host;
  bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(bare), ec);
  if (!ec && (!bracketed || addr.is_v6()) && !(addr.is_v6() && addr.to_v6().scope_id() != 0))
    return ServerName{addr.to_string(), true};
  if (!bracketed) {
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (valid_dns_name(name)) return ServerName{std::string(name), false};
  }
  return fail(std::string("not a valid DNS name or IP address"));
}

}  // namespace quvo::transport::tls
