#pragma once
// Reading the name-like members of server records (users, peers, chats).

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kc {

// The member `first` when present, otherwise `second` when present; the one taken
// must be a string. A present `first` of another kind (null too) hides `second`.
inline std::optional<std::string> preferred_string(const Json& record, std::string_view first,
                                                   std::string_view second) {
  const Json* member = json_member(record, first);
  if (member == nullptr) member = json_member(record, second);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace kc
