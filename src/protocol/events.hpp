#pragma once
// The realtime envelope {"payload": ..., "type": ...}, one per text frame, and
// the closed set of events it carries. Both programs encode and decode here.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/records.hpp"
#include "util/json.hpp"

namespace kc::protocol {

inline constexpr std::string_view MESSAGE_NEW = "message.new";
inline constexpr std::string_view MESSAGE_EDITED = "message.edited";
inline constexpr std::string_view MESSAGE_DELETED = "message.deleted";
inline constexpr std::string_view PRESENCE_ACTIVE = "presence.active";
inline constexpr std::string_view PRESENCE_INACTIVE = "presence.inactive";

// A message posted in a chat the receiver belongs to.
struct MessageNew {
  Message message;
};
// A message changed: its text, or whether it has been read.
struct MessageEdited {
  Message message;
};
struct MessageDeleted {
  Message message;
};
// A client's presence ("reason" says what it is or why it went).
struct PresenceActive {
  TextMember reason;
};
struct PresenceInactive {
  TextMember reason;
};
// Any other type, or an envelope without a string type; receivers pass it by.
struct OtherEvent {
  std::string type;
  Json payload;
};

using Event = std::variant<MessageNew, MessageEdited, MessageDeleted, PresenceActive, PresenceInactive, OtherEvent>;

// Any JSON text yields an event; text that is not JSON yields nothing.
std::optional<Event> decode_event(std::string_view text);

// The compact envelope, members in ascending key order; invalid UTF-8 in a
// text is replaced rather than failing the write.
std::string encode_event(const Event& event);
// The same text for an event of `type` whose payload is already written as
// `payload_text` (compact, as encode_event writes it): a server that has just
// written a record for its answer sends the event without writing it again.
std::string encode_event_around(std::string_view type, std::string_view payload_text);

// The envelope's "type" and "payload" of an event.
std::string_view event_type(const Event& event);
Json event_payload(const Event& event);

}  // namespace kc::protocol
