// The chat list built from arbitrary records: a JSON array of chat items (or a
// single item), each titled and previewed, then the whole screen rendered.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/chat_list.hpp"
#include "util/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kc::Json parsed = kc::parse_json(bytes);
  if (parsed.is_discarded()) return 0;
  std::vector<kc::protocol::ChatItem> items;
  if (parsed.is_array()) {
    for (const kc::Json& item : parsed) items.push_back(kc::protocol::read_chat_item(item));
  } else {
    items.push_back(kc::protocol::read_chat_item(parsed));
  }
  for (const kc::protocol::ChatItem& item : items) {
    (void)item.title();
    (void)kc::last_message_preview(item);
  }
  (void)kc::render_chat_list(items, "olga");
  return 0;
}
