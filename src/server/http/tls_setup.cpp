#include "server/http/tls_setup.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstdio>

#include <sys/stat.h>

namespace kc::server {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// A private key that other users may read is refused, with the command that fixes it.
Status key_is_private(const std::string& key_file) {
  struct stat key_status {};
  if (::stat(key_file.c_str(), &key_status) != 0 || !(key_status.st_mode & (S_IROTH | S_IWOTH))) return Status{};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_status.st_mode & 07777));
  return fail(Fault::Invalid, "the TLS private key " + key_file + " has mode " + mode +
                                  ", so other users can read it; make it private with: chmod o-rwx " + key_file);
}

}  // namespace

Result<std::unique_ptr<ssl::context>> make_tls_context(const HttpOptions& o) {
  if (o.tls_certificate_file.empty() != o.tls_private_key_file.empty()) {
    return fail(Fault::Invalid, "--tls-cert and --tls-key go together");
  }
  if (!o.tls_private_key_file.empty()) {
    if (Status private_key = key_is_private(o.tls_private_key_file); !private_key) return private_key.error();
  }
  if (o.tls_certificate_file.empty()) return std::unique_ptr<ssl::context>();
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  tls->use_certificate_chain_file(o.tls_certificate_file, ec);
  if (ec) return fail(Fault::Invalid, "cannot use certificate " + o.tls_certificate_file + ": " + ec.message());
  tls->use_private_key_file(o.tls_private_key_file, ssl::context::pem, ec);
  if (ec) return fail(Fault::Invalid, "cannot use private key " + o.tls_private_key_file + ": " + ec.message());
  return tls;
}

}  // namespace kc::server
