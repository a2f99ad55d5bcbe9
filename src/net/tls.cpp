/*
 * Builds OpenSSL client contexts that require a verified server certificate, and ties each
 * connection to the host it is meant for. Trust anchors go from PEM text through owned
 * certificates into a context's store. The context checks only the chain, so a connection also
 * needs configure_tls_connection before its handshake to have the name checked.
 */
#include "net/tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace kc::net {

extern const std::string_view kBuiltinRootCertificates;

namespace {

namespace ssl = boost::asio::ssl;

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Reading stops at the first block that fails to parse; the certificates before it are kept.
std::vector<X509Ptr> parse_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  if (pem.empty()) return certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on an expected "no start line"
  return certs;
}

const std::vector<X509Ptr>& builtin_roots() {
  static const std::vector<X509Ptr> roots = parse_pem_certificates(kBuiltinRootCertificates);
  return roots;
}

std::shared_ptr<ssl::context> make_context(std::string_view extra_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  context->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  // The store takes its own reference to each certificate, so the temporary list parsed from
  // extra_pem can be freed after its loop.
  for (const X509Ptr& cert : builtin_roots()) X509_STORE_add_cert(store, cert.get());
  for (const X509Ptr& cert : parse_pem_certificates(extra_pem)) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // duplicates in the store are not an error for us
  return context;
}

}  // namespace

std::shared_ptr<ssl::context> tls_client_context(std::string_view extra_trust_anchors_pem) {
  // Extra anchors get a new context on each call, which keeps them out of the shared one.
  if (!extra_trust_anchors_pem.empty()) return make_context(extra_trust_anchors_pem);
  static std::once_flag once;
  static std::shared_ptr<ssl::context> shared;
  std::call_once(once, [] { shared = make_context({}); });
  return shared;
}

bool configure_tls_connection(SSL* ssl, std::string_view host_view) {
  // The copy supplies the terminating zero that the C calls below need and a string_view lacks.
  std::string host(host_view);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool is_ip = !ec;
  // SSL_set_tlsext_host_name spelled out: the macro uses a C cast.
  if (!is_ip && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data()) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" can still match, one for "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return ok == 1;
}

}  // namespace kc::net
