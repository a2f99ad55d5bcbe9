#include "tui/chat_view.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "messages/message_text.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

constexpr std::size_t SHORT_ID_BYTES = 8;
constexpr std::string_view NO_MESSAGES_LINE = "сообщений пока нет";
constexpr std::string_view READ_MARK = "прочитано";
constexpr std::string_view UNREAD_MARK = "не прочитано";
constexpr std::string_view UNKNOWN_NAME = "unknown";

// The name shown for a sender missing from the map: a short form of a long enough id.
std::string unnamed_sender(std::string_view id) {
  return id.size() >= SHORT_ID_BYTES ? short_id(id) : std::string(UNKNOWN_NAME);
}

}  // namespace

std::string short_id(std::string_view id) {
  if (id.size() <= SHORT_ID_BYTES) return std::string(id);
  return std::string(prefix_on_char_boundary(id, SHORT_ID_BYTES));
}

UserNames build_user_names(const protocol::User& current_user, const protocol::ChatItem& chat_item,
                           const std::vector<protocol::Member>& members) {
  UserNames names;
  if (std::optional<std::string> id = current_user.id.text()) names[*id] = current_user.display_name().value_or("me");

  // The peer of the list item itself, never of a nested "chat" record.
  if (chat_item.peer) {
    if (std::optional<std::string> id = chat_item.peer->id.text()) {
      names[*id] = chat_item.peer->display_name().value_or("user");
    }
  }

  // Later entries replace earlier ones, so a member record wins over the two above.
  for (const protocol::Member& member : members) {
    std::optional<std::string> id = member.id();
    if (!id) continue;
    std::optional<std::string> name = member.user.display_name();
    names[*id] = name ? std::move(*name) : short_id(*id);
  }
  return names;
}

std::string message_line(const protocol::Message& message, std::string_view sender_name,
                         std::string_view own_user_id) {
  const bool own = message.sender() == own_user_id;
  const std::string_view mark = !own || message.read_by_others() ? READ_MARK : UNREAD_MARK;
  std::string line = "@";
  line.append(sender_name.empty() ? UNKNOWN_NAME : sender_name);
  line.append("[").append(mark).append("]:");
  line.append(message_text(message));
  return line;
}

std::string render_messages(const std::vector<protocol::Message>& messages, const UserNames& names,
                            std::string_view own_user_id) {
  if (messages.empty()) return std::string(NO_MESSAGES_LINE) + "\n\n";
  std::string out;
  const std::size_t first = messages.size() > MESSAGES_SHOWN ? messages.size() - MESSAGES_SHOWN : 0;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const protocol::Message& message = messages[i];
    const std::string id = message.sender();
    auto known = names.find(id);
    const std::string name = known != names.end() ? known->second : unnamed_sender(id);
    out.append(message_line(message, name, own_user_id)).append("\n");
  }
  out.append("\n");
  return out;
}

namespace {

// The position of the first listed message with each string id. Built once per
// batch, so a burst of events costs time in proportion to its size, not to its
// size times the length of the list.
std::unordered_map<std::string, std::size_t> index_by_id(const std::vector<protocol::Message>& messages) {
  std::unordered_map<std::string, std::size_t> positions;
  positions.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].id.is_text()) positions.try_emplace(messages[i].id.text_or_empty(), i);
  }
  return positions;
}

// The message a chat event carries and whether it is a new one; none for other events.
const protocol::Message* changed_message(const protocol::Event& event, bool& is_new) {
  is_new = false;
  if (const auto* added = std::get_if<protocol::MessageNew>(&event)) {
    is_new = true;
    return &added->message;
  }
  if (const auto* edited = std::get_if<protocol::MessageEdited>(&event)) return &edited->message;
  if (const auto* deleted = std::get_if<protocol::MessageDeleted>(&event)) return &deleted->message;
  return nullptr;
}

}  // namespace

void apply_chat_events(std::vector<protocol::Message>& messages, std::string_view chat_id,
                       const std::vector<protocol::Event>& events) {
  std::optional<std::unordered_map<std::string, std::size_t>> positions;
  for (const protocol::Event& event : events) {
    bool is_new = false;
    const protocol::Message* message = changed_message(event, is_new);
    if (message == nullptr || !message->is_object) continue;
    if (is_new && !message->chat_id.equals(chat_id)) continue;
    if (!message->id.present() || (!is_new && !message->id.is_text())) continue;
    if (!positions) positions = index_by_id(messages);

    if (is_new) {
      // A message already listed (loaded with the history, appended from the
      // send answer, or announced twice) is not shown a second time.
      if (message->id.is_text()) {
        auto [where, added] = positions->try_emplace(message->id.text_or_empty(), messages.size());
        if (!added) continue;
      }
      messages.push_back(*message);
    } else if (auto where = positions->find(message->id.text_or_empty()); where != positions->end()) {
      // The message stays in the list; a deleted one then reads as deleted.
      messages[where->second] = *message;
    }
  }
}

}  // namespace kc
