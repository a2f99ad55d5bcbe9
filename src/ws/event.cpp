#include "ws/event.hpp"

#include "util/json_parse.hpp"

namespace kc {

std::optional<WsEvent> decode_event(std::string_view text) {
  Json value = parse_json(text);
  if (value.is_discarded()) return std::nullopt;
  WsEvent event;
  event.event_type = json_string_or_empty(value, "type");
  if (const Json* payload = json_member(value, "payload")) event.payload = *payload;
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
