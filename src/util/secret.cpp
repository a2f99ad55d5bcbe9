/*
 * Overwrites the bytes before clear(), which would reset the size the overwrite needs.
 */
#include "util/secret.hpp"

#include <openssl/crypto.h>

namespace kc {

void wipe_secret(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kc
