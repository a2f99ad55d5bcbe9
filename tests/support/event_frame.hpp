#pragma once
// Realtime frames as a test peer sends them: any type, any payload.

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kc::test {

inline std::string event_frame(std::string_view type, const Json& payload) {
  const Json envelope{{"payload", payload}, {"type", std::string(type)}};
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kc::test
