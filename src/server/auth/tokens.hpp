#pragma once
// Bearer tokens: 256 random bits as URL-safe base64 (safe in a query string
// without escaping), stored only as SHA-256 digests.

#include <string>
#include <string_view>

namespace kc::server {

std::string new_token();
// The 32 raw bytes of SHA-256(token).
std::string token_digest(std::string_view token);
// Constant-time comparison of two digests.
bool digests_equal(std::string_view a, std::string_view b);
// Plausible token text: the right length and alphabet. Anything else is refused
// before it reaches storage.
bool well_formed_token(std::string_view token);

}  // namespace kc::server
