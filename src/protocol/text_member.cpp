/*
 * Moves one member between JSON and TextMember; a number keeps just its Other kind when read, not
 * its value, so writing it back gives null.
 */
#include "protocol/text_member.hpp"

namespace kc::protocol {

TextMember TextMember::read(const Json& record, std::string_view key) {
  const Json* member = json_member(record, key);
  if (member == nullptr) return {};
  if (member->is_string()) return TextMember(member->get<std::string>());
  return TextMember(member->is_null() ? Kind::Null : Kind::Other);
}

void TextMember::write(Json& record, std::string_view key) const {
  if (kind_ == Kind::Absent) return;
  record[std::string(key)] = kind_ == Kind::Text ? Json(text_) : Json(nullptr);
}

}  // namespace kc::protocol
