#pragma once
// The chat list screen: numbered chats with unread marks and previews.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/console.hpp"
#include "protocol/records.hpp"

namespace kc {

inline constexpr std::size_t PREVIEW_CHARS = 40;

struct ChatListChoice {
  enum class Kind { Quit, Reload, Open };
  Kind kind = Kind::Reload;
  std::uint64_t number = 0;  // with Open: the chat's number, counted from 1

  friend bool operator==(const ChatListChoice&, const ChatListChoice&) = default;
};

// The last message's text on one line, cut to PREVIEW_CHARS characters.
std::string last_message_preview(const protocol::ChatItem& item);

// Everything the screen prints before the prompt.
std::string render_chat_list(const std::vector<protocol::ChatItem>& items, std::string_view username);

// The decision for a trimmed answer, lower-cased here first (full Unicode mapping);
// `out_of_range` tells that "неверный номер" is due.
ChatListChoice decide_chat_list_answer(std::string_view answer, std::size_t item_count, bool& out_of_range);

// Prints the screen, reads one answer and turns it into a choice.
ChatListChoice show_chat_list(const std::vector<protocol::ChatItem>& items, std::string_view username, Console& console);

}  // namespace kc
