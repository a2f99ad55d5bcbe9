/*
 * Makes a test certification authority and signs server certificates with it, using OpenSSL in
 * memory and giving the results as PEM text. Both kinds of certificate take the same path: a new
 * key, the basic fields, the extensions and last the signature, which covers all that was set
 * before it. A failed OpenSSL step becomes an exception through check(). The shared authority and
 * identities are function-local statics, built once on first use even when several threads ask.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kc::test {

namespace {

// These deleters let unique_ptr free the OpenSSL objects when a check() throws halfway.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what + " failed");
}

KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx{};
  // The context names issuer and subject, which values such as "hash" and "keyid:always" need to
  // work out their key identifiers.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so the original is freed here, before the check that may throw.
  // The -1 appends at the end.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

// A certificate for `key` named `common_name`, not yet signed. `issuer`
// null means self-issued.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The shift clears the top bit, leaving a 63-bit number that fits in eight bytes as a positive
  // DER integer. Random serials keep certificates of one issuer apart.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1, "serial");
  // Starting 3600 s in the past tolerates clocks that differ a little; the end is 86400 s, one
  // day, from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  // The name is copied, so a self-issued certificate needs its subject filled in before this call.
  check(X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  return cert;
}

std::string to_pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  // This yields a pointer into the BIO's own memory, so the string must be built before the BIO is
  // freed.
  long size = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  return to_pem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr certificate;
};

TestCa::TestCa(std::string common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = make_key();
  keys_->certificate = make_certificate(keys_->key.get(), common_name, nullptr);
  X509* cert = keys_->certificate.get();
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier: "keyid:always" copies it from the CA certificate and fails
  // without it.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, hence the test for more than 0 rather than for 1.
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
  certificate_pem_ = pem_of(cert);
}

TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const {
  KeyPtr key = make_key();
  // With both lists empty, at(0) throws std::out_of_range, so at least one name or address is
  // required.
  const std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  CertPtr cert = make_certificate(key.get(), common_name, keys_->certificate.get());
  std::string names;
  for (const std::string& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  X509* issuer = keys_->certificate.get();
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  add_extension(cert.get(), issuer, NID_subject_alt_name, names);
  // Signed with the authority's key, not the new one, which is what chains the certificate to the
  // CA.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a server certificate");

  TlsIdentity identity;
  identity.certificate_chain_pem = pem_of(cert.get()) + certificate_pem_;
  EVP_PKEY* raw_key = key.get();
  identity.private_key_pem = to_pem([raw_key](BIO* bio) {
    // The null cipher writes the key unencrypted, so it loads without a password.
    return PEM_write_bio_PrivateKey(bio, raw_key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
}

const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

const TlsIdentity& localhost_identity() {
  static const TlsIdentity identity = test_ca().issue({"localhost"}, {"127.0.0.1", "::1"});
  return identity;
}

const TlsIdentity& wrong_name_identity() {
  static const TlsIdentity identity = test_ca().issue({"wrong-name.test"}, {});
  return identity;
}

}  // namespace kc::test
