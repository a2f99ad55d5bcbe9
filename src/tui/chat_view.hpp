#pragma once
// The chat screen's lines: sender names, read marks and live event merging.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"
#include "ws/event.hpp"

namespace kc {

inline constexpr std::size_t MESSAGES_SHOWN = 30;

// User id to display name for one open chat.
using UserNames = std::unordered_map<std::string, std::string>;

// At most the first 8 bytes of an id, ending on a character boundary.
std::string short_id(std::string_view id);

UserNames build_user_names(const Json& current_user, const Json& chat_item, const std::vector<Json>& members);

// "@" + name + "[" + mark + "]:" + text, without a line break.
std::string message_line(const Json& message, std::string_view sender_name, std::string_view own_user_id);

// The last 30 messages, one line each, then an empty line; or "сообщений пока нет".
std::string render_messages(const std::vector<Json>& messages, const UserNames& names, std::string_view own_user_id);
void print_messages(const std::vector<Json>& messages, const UserNames& names, std::string_view own_user_id);

// Merges message.new / message.edited / message.deleted into the open chat's list.
// A message.new whose string id is already listed is dropped; edits and
// deletions replace the first message with their id.
void apply_chat_events(std::vector<Json>& messages, std::string_view chat_id, const std::vector<WsEvent>& events);

}  // namespace kc
