// The server's side of the realtime channel on arbitrary bytes: an event frame
// built for fan-out with the first line as its type and the rest, when JSON, as
// its payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "server/hub/hub.hpp"
#include "util/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const kc::Json payload = kc::parse_json(bytes.substr(line_end + 1));
  if (payload.is_discarded()) return 0;
  const kc::server::Frame frame = kc::server::make_frame(bytes.substr(0, line_end), payload);
  kc::fuzz::require(frame != nullptr && !kc::parse_json(*frame).is_discarded());
  return 0;
}
