/*
 * Makes tokens from libsodium's random bytes and provides the digest and checks by which a
 * returning token is recognised.
 */
#include "server/auth/tokens.hpp"

#include <sodium.h>

namespace kc::server {

namespace {
constexpr std::size_t TOKEN_BYTES = 32;
}

std::string new_token() {
  unsigned char bytes[TOKEN_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(TOKEN_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // A digest may contain zero bytes, so its length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool digests_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp reads a.size() bytes from both sides, so the sizes have to match first.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool well_formed_token(std::string_view token) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding. The
  // number has to change with TOKEN_BYTES.
  if (token.size() != 43) return false;
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kc::server
