// An HTTP answer's status (the first two bytes) and body (the rest) turned into
// a value or an error, as the API client does with every answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/response.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = (data[0] | (data[1] << 8)) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  kc::Result<kc::Json> value = kc::read_response(status, body);
  if (value.ok()) {
    kc::fuzz::require(kc::is_success(status));
    // Writing and copying the value recurse per level: the nesting bound keeps them safe.
    const kc::Json copy = *value;
    (void)copy.dump(2);
  } else {
    (void)value.error().text();
  }
  return 0;
}
