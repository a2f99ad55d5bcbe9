// The display text of one message record built from arbitrary bytes: JSON as a
// record, anything else as the text of an ordinary one. It must never fail, and
// valid UTF-8 in must give valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "messages/message_text.hpp"
#include "util/json_parse.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kc::Json message = kc::parse_json(bytes);
  if (message.is_discarded()) message = kc::Json{{"id", "m1"}, {"text", std::string(bytes)}};
  const std::string text = kc::message_text(kc::protocol::read_message(message));
  if (kc::is_valid_utf8(bytes)) kc::fuzz::require(kc::is_valid_utf8(text));
  return 0;
}
