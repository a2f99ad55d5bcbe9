/*
 * Converts between envelope text and the Event variant. Decoding parses the text, picks out type
 * and payload and lets event_of choose the alternative; encoding visits the variant once for the
 * type name and once for the payload, then dumps both. Message payloads go through read_message
 * and write, so a known event is rebuilt from its typed fields, while an unknown one carries its
 * payload along unchanged.
 */
#include "protocol/events.hpp"

#include <utility>

#include "util/json_parse.hpp"

namespace kc::protocol {
namespace {

// The type alone decides the alternative; the payload's shape is not checked. A "message.new" with
// a null payload still becomes MessageNew, with is_object false in its message, and is written
// back with a null payload.
Event event_of(std::string type, const Json& payload) {
  if (type == MESSAGE_NEW) return MessageNew{read_message(payload)};
  if (type == MESSAGE_EDITED) return MessageEdited{read_message(payload)};
  if (type == MESSAGE_DELETED) return MessageDeleted{read_message(payload)};
  if (type == PRESENCE_ACTIVE) return PresenceActive{TextMember::read(payload, "reason")};
  if (type == PRESENCE_INACTIVE) return PresenceInactive{TextMember::read(payload, "reason")};
  return OtherEvent{std::move(type), payload};
}

Json payload_of_event(const Event& event) {
  struct Writer {
    Json operator()(const MessageNew& e) const { return write(e.message); }
    Json operator()(const MessageEdited& e) const { return write(e.message); }
    Json operator()(const MessageDeleted& e) const { return write(e.message); }
    Json operator()(const PresenceActive& e) const { return presence(e.reason); }
    Json operator()(const PresenceInactive& e) const { return presence(e.reason); }
    // Only "reason" is written, so other members of a received presence payload do not survive
    // decoding and encoding.
    static Json presence(const TextMember& reason) {
      Json payload = Json::object();
      reason.write(payload, "reason");
      return payload;
    }
    Json operator()(const OtherEvent& e) const { return e.payload; }
  };
  return std::visit(Writer{}, event);
}

}  // namespace

std::optional<Event> decode_event(std::string_view text) {
  const Json value = parse_json(text);
  if (value.is_discarded()) return std::nullopt;
  std::string type;
  // A type that is missing or not a string leaves the text empty, which matches no known name and
  // ends as OtherEvent.
  if (const Json* member = json_member(value, "type"); member != nullptr && member->is_string()) {
    type = member->get<std::string>();
  }
  const Json* payload = json_member(value, "payload");
  return event_of(std::move(type), payload != nullptr ? *payload : Json());
}

std::string encode_event_around(std::string_view type, std::string_view payload_text) {
  // The envelope's keys in ascending order, as encode_event writes them. A type
  // is one of ours: plain ASCII that needs no escaping.
  constexpr std::string_view head = R"({"payload":)";
  // The payload is pasted in unchecked, so it must be complete JSON: {} with type "message.new"
  // gives {"payload":{},"type":"message.new"}.
  constexpr std::string_view middle = R"(,"type":")";
  constexpr std::string_view tail = R"("})";
  std::string text;
  text.reserve(head.size() + payload_text.size() + middle.size() + type.size() + tail.size());
  text.append(head).append(payload_text).append(middle).append(type).append(tail);
  return text;
}

// For OtherEvent the view points into the event's own string, so it must not outlive the event;
// the other names are constants.
std::string_view event_type(const Event& event) {
  struct Type {
    std::string_view operator()(const MessageNew&) const { return MESSAGE_NEW; }
    std::string_view operator()(const MessageEdited&) const { return MESSAGE_EDITED; }
    std::string_view operator()(const MessageDeleted&) const { return MESSAGE_DELETED; }
    std::string_view operator()(const PresenceActive&) const { return PRESENCE_ACTIVE; }
    std::string_view operator()(const PresenceInactive&) const { return PRESENCE_INACTIVE; }
    std::string_view operator()(const OtherEvent& e) const { return e.type; }
  };
  return std::visit(Type{}, event);
}

Json event_payload(const Event& event) { return payload_of_event(event); }

std::string encode_event(const Event& event) {
  // Built in place: an initializer list would copy the payload whole.
  Json envelope = Json::object();
  envelope["payload"] = payload_of_event(event);
  envelope["type"] = event_type(event);
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kc::protocol
