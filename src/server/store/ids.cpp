/*
 * Makes UUIDs from libsodium's random bytes, overwrites the bits that mark version and variant,
 * and writes them as lower-case hex.
 */
#include "server/store/ids.hpp"

#include <sodium.h>

#include <cstdint>

namespace kc::server {
namespace {
std::string uuid_text(const unsigned char (&bytes)[16]) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Gives groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0x0f];
  }
  return text;
}
}  // namespace

std::string random_uuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The high half becomes the version, the low half stays random: 0xab turns into 0x4b. Below, the
  // top two bits become 10: 0xff turns into 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

std::string time_ordered_uuid(std::chrono::system_clock::time_point now) {
  unsigned char bytes[16];
  randombytes_buf(bytes + 6, sizeof bytes - 6);
  auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Highest byte first (shifts of 40, 32, down to 0), so that ids sort by time as text too.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x70);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

}  // namespace kc::server
