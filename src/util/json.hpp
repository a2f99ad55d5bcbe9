#pragma once
// The dynamic JSON value used for every server record. Objects keep their members
// in ascending key order, so every text written lists members in that order.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kc {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object that has it, else nullptr.
inline const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member `key` as a string when it is one, else nothing.
inline std::optional<std::string> json_string_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The member `key` as a string when it is one, else the empty text.
inline std::string json_string_or_empty(const Json& value, std::string_view key) {
  return json_string_member(value, key).value_or(std::string{});
}

}  // namespace kc
