// The shared wire forms on arbitrary bytes: the bytes as a realtime frame, and,
// when they are JSON, as each record the readers take. Whatever is read must
// write out, and what was written must read back to the same form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "protocol/events.hpp"
#include "protocol/records.hpp"
#include "util/json_parse.hpp"

namespace {

using namespace kc::protocol;

template <typename Read>
void check_stable(const kc::Json& value, Read read) {
  const kc::Json once = write(read(value));
  kc::fuzz::require(write(read(once)) == once);
}

void check_lists(const kc::Json& value) {
  for (const ChatItem& item : read_chat_list(value)) (void)item.title();
  for (const Message& message : read_message_list(value)) (void)message.read_by_others();
  for (const Member& member : read_member_list(value)) (void)member.id();
  (void)read_auth_answer(value);
  (void)read_error_body(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (std::optional<Event> event = decode_event(bytes)) {
    const std::string frame = encode_event(*event);
    const std::optional<Event> again = decode_event(frame);
    kc::fuzz::require(again.has_value() && encode_event(*again) == frame);
  }
  const kc::Json value = kc::parse_json(bytes);
  if (value.is_discarded()) return 0;
  check_stable(value, read_user);
  check_stable(value, read_member);
  check_stable(value, read_message);
  check_stable(value, read_chat);
  check_stable(value, read_chat_item);
  check_stable(value, read_token_pair);
  check_lists(value);
  return 0;
}
