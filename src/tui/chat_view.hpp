#pragma once
// The chat screen's lines: sender names, read marks and live event merging.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/records.hpp"

namespace kc {

inline constexpr std::size_t MESSAGES_SHOWN = 30;

// User id to display name for one open chat.
using UserNames = std::unordered_map<std::string, std::string>;

// At most the first 8 bytes of an id, ending on a character boundary.
std::string short_id(std::string_view id);

UserNames build_user_names(const protocol::User& current_user, const protocol::ChatItem& chat_item,
                           const std::vector<protocol::Member>& members);

// "@" + name + "[" + mark + "]:" + text, without a line break.
std::string message_line(const protocol::Message& message, std::string_view sender_name,
                         std::string_view own_user_id);

// The last 30 messages, one line each, then an empty line; or "сообщений пока нет".
std::string render_messages(const std::vector<protocol::Message>& messages, const UserNames& names,
                            std::string_view own_user_id);

// Merges message.new / message.edited / message.deleted into the open chat's list.
// A message.new whose string id is already listed is dropped; edits and
// deletions replace the first message with their id.
void apply_chat_events(std::vector<protocol::Message>& messages, std::string_view chat_id,
                       const std::vector<protocol::Event>& events);

}  // namespace kc
