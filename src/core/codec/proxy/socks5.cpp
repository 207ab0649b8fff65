// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929), client side.
#include "core/codec/proxy/socks5.hpp"

#include <boost/asio/ip/address.hpp>

namespace quvo::codec::proxy::socks5 {
namespace {

// Protocol bytes: version 5 for the greeting, request and replies, version 1 for the
// username/password subnegotiation, the CONNECT command and the three address types.
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kPasswordVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01, kDomain = 0x03, kIpv6 = 0x04;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Maps the reply field of a failed CONNECT reply; 0x00 (success) never reaches here, and any code
// not listed gives "Unknown error".
std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 0x01: return "General SOCKS server failure";
    case 0x02: return "Connection not allowed by ruleset";
    case 0x03: return "Network unreachable";
    case 0x04: return "Host unreachable";
    case 0x05: return "Connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "Command not supported";
    case 0x08: return "Address type not supported";
    default: return "Unknown error";
  }
}

}  // namespace

Bytes greeting(bool with_password) {
  // Version, number of methods, then the method bytes themselves.
  if (with_password) return {kVersion, 2, kNoAuth, kPassword};
  return {kVersion, 1, kNoAuth};
}

Result<Bytes, std::string> password_request(std::string_view username, std::string_view password) {
  // Each length travels in a single byte, hence the range 1 to 255; both are checked before any
  // byte is written.
  if (username.empty() || username.size() > 255)
    return fail(std::string("Invalid auth values: username length should between 1 to 255"));
  if (password.empty() || password.size() > 255)
    return fail(std::string("Invalid auth values: password length should between 1 to 255"));
  // Layout: subnegotiation version, username length, username, password length, password.
  Bytes out{kPasswordVersion, static_cast<std::uint8_t>(username.size())};
  append(out, username);
  out.push_back(static_cast<std::uint8_t>(password.size()));
  append(out, password);
  return out;
}

Result<Bytes, std::string> connect_request(std::string_view host, std::uint16_t port) {
  Bytes out{kVersion, kConnect, 0x00};
  boost::system::error_code ec;
  // Text that parses as an IP literal is sent as raw address bytes; anything else, a failed parse
  // included, is sent as a domain for the proxy to resolve.
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && addr.is_v4()) {
    out.push_back(kIpv4);
    for (auto b : addr.to_v4().to_bytes()) out.push_back(b);
  } else if (!ec && addr.is_v6()) {
    out.push_back(kIpv6);
    for (auto b : addr.to_v6().to_bytes()) out.push_back(b);
  } else {
    // The domain form carries its length in one byte, so only 1 to 255 bytes fit.
    if (host.empty()) return fail(std::string("Target address is invalid: empty host name"));
    if (host.size() > 255) return fail(std::string("Target address is invalid: host name longer than 255 bytes"));
    out.push_back(kDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    append(out, host);
  }
  // Port in network byte order: 443 becomes 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

Parsed parse_method_reply(ByteView b, bool have_password) {
  // Each byte is checked as soon as it is there, so a wrong version fails on the first byte
  // without waiting for the second.
  if (b.size() < 1) return Parsed::need_more();
  if (b[0] != kVersion) return Parsed::failed("Invalid response version");
  if (b.size() < 2) return Parsed::need_more();
  switch (b[1]) {
    case kNoAuth: return Parsed::done(2, kNoAuth);
    // The proxy may choose a password only when the greeting offered one; otherwise the exchange
    // cannot go on.
    case kPassword: return have_password ? Parsed::done(2, kPassword) : Parsed::failed("Authorization required");
    case 0xFF: return Parsed::failed("No acceptable auth methods");
    default: return Parsed::failed("Unknown auth method");
  }
}

Parsed parse_password_reply(ByteView b) {
  if (b.size() < 1) return Parsed::need_more();
  if (b[0] != kPasswordVersion) return Parsed::failed("Invalid response version");
  if (b.size() < 2) return Parsed::need_more();
  if (b[1] != 0) return Parsed::failed("Password auth failure, code: " + std::to_string(b[1]));
  return Parsed::done(2);
}

Parsed parse_connect_reply(ByteView b) {
  if (b.size() < 1) return Parsed::need_more();
  if (b[0] != kVersion) return Parsed::failed("Invalid response version");
  if (b.size() < 2) return Parsed::need_more();
  // A non-zero reply code fails at once, before the bound address arrives.
  if (b[1] != 0) return Parsed::failed(reply_text(b[1]));
  if (b.size() < 3) return Parsed::need_more();
  if (b[2] != 0) return Parsed::failed("Invalid reserved byte");
  if (b.size() < 4) return Parsed::need_more();
  std::size_t address = 0;
  switch (b[3]) {
    case kIpv4: address = 4; break;
    case kIpv6: address = 16; break;
    case kDomain:
      if (b.size() < 5) return Parsed::need_more();
      // A domain address is its length byte plus that many bytes.
      address = 1 + std::size_t{b[4]};
      break;
    default: return Parsed::failed("Unknown address type");
  }
  // Header, address and two port bytes: an IPv4 reply takes 10 bytes, an IPv6 one 22, a domain
  // "abc" 4 + 4 + 2 = 10.
  const std::size_t size = 4 + address + 2;
  if (b.size() < size) return Parsed::need_more();
  return Parsed::done(size);
}

}  // namespace quvo::codec::proxy::socks5
