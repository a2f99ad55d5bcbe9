#include "ws/event.hpp"

#include "util/json_parse.hpp"

#include <utility>

namespace kc {

std::optional<WsEvent> decode_event(std::string_view text) {
  Json value = parse_json(text);
  if (value.is_discarded()) return std::nullopt;
  WsEvent event;
  if (!value.is_object()) return event;
  // The parsed document is ours: take its members instead of copying them.
  auto& members = value.get_ref<Json::object_t&>();
  if (auto type = members.find("type"); type != members.end() && type->second.is_string()) {
    event.event_type = std::move(type->second.get_ref<std::string&>());
  }
  if (auto payload = members.find("payload"); payload != members.end()) event.payload = std::move(payload->second);
  return event;
}

std::string encode_event(std::string_view event_type, const Json& payload) {
  Json envelope = Json::object();
  envelope["type"] = std::string(event_type);
  envelope["payload"] = payload;
  // Invalid UTF-8 in a caller's text must not make writing fail: replace it.
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kc
