/*
 * Builds the TLS context from the configured files, or returns a null one when none are
 * configured. The cheap checks on options and key permissions come first, then the certificate is
 * loaded, then the key. When a load fails, the file is looked at again only to word the message: a
 * swapped file, an unreadable one, or a key of another certificate.
 */
#include "server/http/tls_setup.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace kc::server {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// A private key that other users may read is refused, with the command that fixes it.
Status key_is_private(const std::string& key_file) {
  struct stat key_status {};
  // A file that cannot be examined passes here, and loading it later reports the reason. Only the
  // bits for others count: 0640 passes, 0644 is refused.
  if (::stat(key_file.c_str(), &key_status) != 0 || !(key_status.st_mode & (S_IROTH | S_IWOTH))) return Status{};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_status.st_mode & 07777));
  return fail(Fault::Invalid, "the TLS private key " + key_file + " has mode " + mode +
                                  ", so other users can read it; make it private with: chmod o-rwx " + key_file);
}

// What a PEM file holds, for a message that names the mix-up when the wrong
// file is given; empty when it cannot be read.
std::string pem_kinds(const std::string& file) {
  // Looks at the first 64 KiB only. Each kind adds its word and a space, so a file with both gives
  // "certificate key ", and a comparison with "key " alone means a key and no certificate.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string kinds;
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) kinds += "certificate ";
  // Matched without its beginning, so that headers such as "BEGIN RSA PRIVATE KEY" count as well.
  if (text.find("PRIVATE KEY-----") != std::string::npos) kinds += "key ";
  return kinds.empty() ? "none" : kinds;
}

// Opens the file again to tell one that cannot be read, where errno has the reason, from one that
// was read but rejected.
std::string unusable(const std::string& what, const std::string& file, const error_code& ec) {
  std::ifstream probe(file);
  if (!probe) return "cannot read " + what + " " + file + ": " + std::strerror(errno);
  return "cannot use " + what + " " + file + ": " + ec.message();
}

}  // namespace

Result<std::unique_ptr<ssl::context>> make_tls_context(const HttpOptions& o) {
  // True when exactly one of the two is given.
  if (o.tls_certificate_file.empty() != o.tls_private_key_file.empty()) {
    return fail(Fault::Invalid, "--tls-cert and --tls-key go together");
  }
  if (!o.tls_private_key_file.empty()) {
    if (Status private_key = key_is_private(o.tls_private_key_file); !private_key) return private_key.error();
  }
  // From here both names are set.
  if (o.tls_certificate_file.empty()) return std::unique_ptr<ssl::context>();
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  const std::string& cert = o.tls_certificate_file;
  const std::string& key = o.tls_private_key_file;
  tls->use_certificate_chain_file(cert, ec);
  if (ec && pem_kinds(cert) == "key ") {
    return fail(Fault::Invalid, "the file given as --tls-cert, " + cert + ", holds a private key, not a certificate");
  }
  if (ec) return fail(Fault::Invalid, unusable("the TLS certificate", cert, ec));
  tls->use_private_key_file(key, ssl::context::pem, ec);
  if (ec && pem_kinds(key) == "certificate ") {
    return fail(Fault::Invalid, "the file given as --tls-key, " + key + ", holds a certificate, not a private key");
  }
  // OpenSSL compares the key with the certificate already loaded, so a mismatch can surface as an
  // error of the key load. This is why the certificate goes first.
  if (ec && pem_kinds(key).find("key") != std::string::npos &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    return fail(Fault::Invalid, "the private key " + key + " does not belong to the certificate " + cert);
  }
  if (ec) return fail(Fault::Invalid, unusable("the TLS private key", key, ec));
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    // Empties this thread's OpenSSL error queue, so that a later call does not pick up the errors
    // of this check as its own.
    ERR_clear_error();
    return fail(Fault::Invalid, "the private key " + key + " does not belong to the certificate " + cert);
  }
  return tls;
}

}  // namespace kc::server
