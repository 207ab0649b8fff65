// The SOCKS5 exchange as bytes: method selection, username/password authentication, and the
// CONNECT request with its reply. Host names go to the proxy to resolve; IP literals go as
// addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/proxy/parsed.hpp"
#include "core/result.hpp"

namespace quvo::codec::proxy::socks5 {

inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kPassword = 0x02;

// Offers no authentication, and username/password too when there are credentials.
Bytes greeting(bool with_password);

// Fails with "Invalid auth values: {}" ("username length should between 1 to 255" or
// "password length should between 1 to 255").
Result<Bytes, std::string> password_request(std::string_view username, std::string_view password);

// Fails with "Target address is invalid: {}".
Result<Bytes, std::string> connect_request(std::string_view host, std::uint16_t port);

// Done with the chosen method in `value`. Fails with "Invalid response version", "No
// acceptable auth methods", "Authorization required" (password asked, none given) or
// "Unknown auth method".
Parsed parse_method_reply(ByteView bytes, bool have_password);

// Fails with "Invalid response version" or "Password auth failure, code: {}".
Parsed parse_password_reply(ByteView bytes);

// Done once the whole reply, bound address included, is there. Fails with "Invalid response
// version", the reply code's text ("General SOCKS server failure" ... "Unknown error"),
// "Invalid reserved byte" or "Unknown address type", each as soon as its byte arrives.
Parsed parse_connect_reply(ByteView bytes);

}  // namespace quvo::codec::proxy::socks5
