// Building the client configuration: the library's context, its root store and the rules
// every connection inherits.
#include "core/transport/tls/config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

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

// The certificates of a PEM text, owned.
struct Certificates {
  Certificates() = default;
  Certificates(Certificates&& o) noexcept : certs(std::move(o.certs)) {}
  Certificates& operator=(Certificates&&) = delete;
  ~Certificates() {
    for (X509* c : certs) X509_free(c);
  }
  std::vector<X509*> certs;
};

bool is_certificate_label(std::string_view label) {
  return label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD || label == PEM_STRING_X509_TRUSTED;
}

// Every PEM block of `pem`, each of which must be a certificate; at least one.
Result<Certificates, std::string> read_certificates(std::string_view pem) {
  Certificates out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail(last_library_error("cannot read the text"));
  ERR_clear_error();
  for (std::size_t block = 1;; ++block) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      const bool ended = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      if (!ended) return fail(last_library_error("PEM block " + std::to_string(block) + " cannot be read"));
      ERR_clear_error();
      break;
    }
    const std::string label(name);
    const bool certificate = is_certificate_label(label);
    const unsigned char* p = data;
    X509* cert = nullptr;
    if (certificate)
      cert = label == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
    const bool whole = cert && p == data + len;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!certificate) return fail("PEM block " + std::to_string(block) + " is a '" + label + "', not a certificate");
    if (!whole) {
      X509_free(cert);
      return fail(last_library_error("certificate " + std::to_string(block) + " cannot be read"));
    }
    out.certs.push_back(cert);
  }
  if (out.certs.empty()) return fail(std::string("no PEM certificate found"));
  return out;
}

}  // namespace

// A configuration over `store` (taken over), which trusts `count` certificates.
ConfigPtr ClientConfig::over_store(X509_STORE* store, std::size_t count) {
  std::shared_ptr<ClientConfig> config(new ClientConfig());
  if (!store) {
    config->error_ = "cannot create the root store";
    return config;
  }
  if (count == 0) {
    X509_STORE_free(store);
    config->error_ = "no root certificate could be read";
    return config;
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) {
    X509_STORE_free(store);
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

ConfigPtr ClientConfig::from_pem(std::string_view roots_pem) {
  auto [store, count] = load_roots(roots_pem);
  return over_store(store, count);
}

Result<ConfigPtr, std::string> ClientConfig::with_extra_roots(const ClientConfig& base, std::string_view pem) {
  auto extra = read_certificates(pem);
  if (!extra) return fail(std::move(extra).error());
  X509_STORE* store = X509_STORE_new();
  std::size_t count = 0;
  if (store && base.ok()) {
    // The base's certificates as parsed already: parsing the compiled-in roots again would cost
    // what building the base did.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(base.ctx_->native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
        count += X509_STORE_add_cert(store, cert) == 1;
  }
  for (X509* cert : extra->certs)
    if (store && X509_STORE_add_cert(store, cert) == 1) ++count;
  // A certificate the base trusts already is not added twice, and that is no fault.
  ERR_clear_error();
  ConfigPtr config = over_store(store, count);
  if (!config->ok()) return fail(config->error());
  return config;
}

const ConfigPtr& default_config() {
  static const ConfigPtr config = ClientConfig::from_pem(builtin_roots().pem);
  return config;
}

}  // namespace quvo::transport::tls
