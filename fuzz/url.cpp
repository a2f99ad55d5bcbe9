// URLs from configuration and from the server parsed into a connection key and
// a request target. Whatever is accepted must be safe to put on a request line
// and in a Host header: no white space or control byte there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/url.hpp"

namespace {

bool printable_without_spaces(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void check(const kc::Result<kc::net::RequestUrl>& parsed) {
  if (!parsed.ok()) return;
  kc::fuzz::require(!parsed->target.empty() && printable_without_spaces(parsed->target));
  kc::fuzz::require(printable_without_spaces(parsed->host_header));
  kc::fuzz::require(!parsed->port.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(kc::net::parse_request_url(bytes));
  check(kc::net::parse_websocket_url(bytes));
  for (unsigned char c : kc::net::encode_path_segment(bytes)) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    kc::fuzz::require(unreserved);
  }
  return 0;
}
