// The name a TLS connection asks for and verifies: a DNS name (sent as SNI, checked against
// the certificate's names) or an IP address literal (checked against its IP entries).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quvo::transport::tls {

struct ServerName {
  std::string text;  // the DNS name without a final dot, or the address in its usual form
  bool ip = false;
};

// `host` as a URL gives it (an IPv6 address with or without its brackets). On failure the
// reason, to be shown after the host text.
Result<ServerName, std::string> server_name(std::string_view host);

}  // namespace quvo::transport::tls
