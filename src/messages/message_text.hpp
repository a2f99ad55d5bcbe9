#pragma once
// The single text the console shows for one message object.

#include <string>
#include <string_view>

#include "protocol/records.hpp"

namespace kc {

inline constexpr std::string_view UNSUPPORTED_FORMAT_TEXT =
    "*этот формат сообщения не поддерживается на вашем клиенте*";
inline constexpr std::string_view DELETED_MESSAGE_TEXT = "сообщение удалено";

// Never returns an empty text.
std::string message_text(const protocol::Message& message);

}  // namespace kc
