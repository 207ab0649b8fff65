// The TLS client configuration: TLS 1.3 and 1.2 only, the peer verified against one root set,
// no client certificate, no ALPN. Built once and shared read-only by every connection using it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"

namespace quvo::transport::tls {

class ClientConfig;
using ConfigPtr = std::shared_ptr<const ClientConfig>;

class ClientConfig {
 public:
  // A configuration that trusts exactly the PEM certificates in `roots_pem`. When it cannot be
  // built (no certificate parses) `error()` says why and every handshake with it fails.
  static ConfigPtr from_pem(std::string_view roots_pem);
  // A configuration that trusts what `base` trusts and the certificates of `pem` beside it.
  // The text must hold at least one certificate and nothing in PEM form that is not one (text
  // between the blocks is left alone, as bundles carry comments there); otherwise the error
  // says what is wrong with it.
  static Result<ConfigPtr, std::string> with_extra_roots(const ClientConfig& base, std::string_view pem);

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  std::size_t root_count() const noexcept { return roots_; }

  // For building a connection (only when ok()): Asio's TLS stream takes its context by
  // mutable reference but only reads it, and each connection holds its own reference to the
  // library's context.
  boost::asio::ssl::context& context() const noexcept { return *ctx_; }

 private:
  ClientConfig() = default;
  static ConfigPtr over_store(X509_STORE* store, std::size_t count);

  mutable std::optional<boost::asio::ssl::context> ctx_;
  std::size_t roots_ = 0;
  std::string error_;
};

// The process-wide configuration over the compiled-in roots, built on first use; concurrent
// first callers wait for the one build. Nothing of the system's certificate store, its
// OpenSSL configuration or the environment (SSL_CERT_FILE, SSL_CERT_DIR) reaches it.
const ConfigPtr& default_config();

}  // namespace quvo::transport::tls
