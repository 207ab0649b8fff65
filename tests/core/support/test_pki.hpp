// Test support: a certificate authority made on the spot and the server certificates it
// issues (names, addresses and validity chosen by the test), all as PEM.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quvo::testing {

// The private key PEM is unencrypted, because it is written with no cipher.
struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

// Each instance makes its own P-256 key and self-signed CA certificate, and signs every
// certificate it issues with that key.
class TestCa {
 public:
  // Valid from one hour before construction to 24 hours after, so the CA is usable at once.
  explicit TestCa(const std::string& name = "quvo test CA") : key_(make_key()), cert_(X509_new(), X509_free) {
    X509* x = cert_.get();
    fill(x, name, key_.get(), std::chrono::hours(-1), std::chrono::hours(24));
    // Issuer equal to subject makes the certificate self-signed; fill has to run first so the
    // subject name exists.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    add_ext(x, x, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Issued certificates derive their authorityKeyIdentifier from this subject key identifier.
    add_ext(x, x, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    sign(x);
  }

  std::string pem() const { return cert_pem(cert_.get()); }

  // `alt_names` in the subjectAltName syntax, such as "DNS:localhost,IP:127.0.0.1".
  Issued issue(const std::string& alt_names, std::chrono::hours not_before = std::chrono::hours(-1),
               std::chrono::hours not_after = std::chrono::hours(24)) const {
    // Every issued certificate gets a fresh key of its own.
    auto key = make_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509* x = cert.get();
    // Offsets are relative to now and may be negative: not_before −48h with not_after −24h yields
    // a certificate that expired a day ago.
    fill(x, "quvo test server", key.get(), not_before, not_after);
    // Copying the CA's subject as issuer name is what lets a verifier link this certificate to the
    // CA.
    X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
    add_ext(cert_.get(), x, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert_.get(), x, NID_ext_key_usage, "serverAuth");
    add_ext(cert_.get(), x, NID_subject_alt_name, alt_names);
    // "keyid:always" takes the key identifier from the CA certificate passed as issuer.
    add_ext(cert_.get(), x, NID_authority_key_identifier, "keyid:always");
    sign(x);
    Issued out{cert_pem(x), {}};
    BIO* bio = BIO_new(BIO_s_mem());
    // Null cipher and callback write the key in plain PEM.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = drain(bio);
    return out;
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key make_key() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    // Any failing step throws, so callers never receive an empty key.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(ctx, &key) != 1)
      throw std::runtime_error("key generation failed");
    EVP_PKEY_CTX_free(ctx);
    return Key(key, EVP_PKEY_free);
  }

  static void fill(X509* x, const std::string& cn, EVP_PKEY* key, std::chrono::hours from, std::chrono::hours to) {
    // One counter for the whole process, so certificates from different TestCa instances still get
    // distinct serials; the first serial used is 2.
    static long serial = 1;
    // Version field value 2 is X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    // Hours become seconds added to the current time; −1h adjusts by −3600.
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(std::chrono::seconds(from).count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(std::chrono::seconds(to).count()));
    X509_set_pubkey(x, key);
    // Length −1 makes OpenSSL measure the C string itself.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }

  static void add_ext(X509* issuer, X509* x, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // Giving the issuer here lets extensions such as the authority key identifier read from it.
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad certificate extension " + value);
    // X509_add_ext stores its own copy, so the extension is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }

  void sign(X509* x) const {
    if (X509_sign(x, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  }

  // Takes ownership of `bio`: the memory contents are copied into the string before the BIO is
  // freed.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  static std::string cert_pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    return drain(bio);
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace quvo::testing
