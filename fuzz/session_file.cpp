// The session file reader on arbitrary bytes. What it accepts must be written
// back and read again as the same session.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "session/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<kc::Session> session = kc::parse_session_text(bytes);
  if (!session) return 0;
  kc::Result<std::string> written = kc::session_file_text(*session);
  kc::fuzz::require(written.ok());
  std::optional<kc::Session> again = kc::parse_session_text(*written);
  kc::fuzz::require(again.has_value() && *again == *session);
  return 0;
}
