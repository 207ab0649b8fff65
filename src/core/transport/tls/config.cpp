// Building the client configuration: the library's context, its root store and the rules
// every connection inherits.
#include "core/transport/tls/config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/transport/tls/roots.hpp"

namespace quvo::transport::tls {
namespace {

std::string last_library_error(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? std::string(what) + ": " + reason : std::string(what);
}

// Every certificate of `pem` in a new store; the count of those added.
std::pair<X509_STORE*, std::size_t> load_roots(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  std::size_t count = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!store || !bio) {
    X509_STORE_free(store);
    BIO_free(bio);
    return {nullptr, 0};
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  BIO_free(bio);
  return {store, count};
}

}  // namespace

ConfigPtr ClientConfig::from_pem(std::string_view roots_pem) {
  std::shared_ptr<ClientConfig> config(new ClientConfig());
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) {
    config->error_ = last_library_error("cannot create the TLS context");
    return config;
  }
  config->ctx_.emplace(raw);  // owns it from here on
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
#ifdef SSL_OP_NO_RENEGOTIATION
  // A client never needs it, and without it a write never has to wait for a read.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
#endif
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);

  auto [store, count] = load_roots(roots_pem);
  if (!store) {
    config->error_ = "cannot create the root store";
    return config;
  }
  if (count == 0) {
    X509_STORE_free(store);
    config->error_ = "no root certificate could be read";
    return config;
  }
  // The context's store replaces whatever it was made with, and the same store is named as the
  // verification store: an OpenSSL configuration file (OPENSSL_CONF, or the system's) may
  // set one of its own ("VerifyCAFile") on every new context, and that one would win.
  SSL_CTX_set_cert_store(raw, store);
#ifdef SSL_CTX_set1_verify_cert_store
  SSL_CTX_set1_verify_cert_store(raw, store);
#endif
  config->roots_ = count;
  return config;
}

const ConfigPtr& default_config() {
  static const ConfigPtr config = ClientConfig::from_pem(builtin_roots().pem);
  return config;
}

}  // namespace quvo::transport::tls
