/*
 * Scans a token's bytes for those its carrier cannot take.
 */
#include "net/token.hpp"

#include <algorithm>

namespace kc::net {

bool token_fits_http_header(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    // Where char is signed, an uncast 0xC3 would be -61 and so refused.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool token_fits_realtime_url(std::string_view token) {
  return !token.empty() && std::none_of(token.begin(), token.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace kc::net
