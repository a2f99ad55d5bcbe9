#pragma once
// The realtime envelope: {"payload": ..., "type": ...} in every text frame.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kc {

// One inbound realtime event as the shell receives it.
struct WsEvent {
  std::string event_type;  // the envelope's "type" when it is a string, else empty
  Json payload;            // the envelope's "payload", or null when there is none
};

// Any parsable JSON text yields an event; text that is not JSON yields nothing.
std::optional<WsEvent> decode_event(std::string_view text);

// The compact envelope text, members in ascending key order.
std::string encode_event(std::string_view event_type, const Json& payload);

}  // namespace kc
