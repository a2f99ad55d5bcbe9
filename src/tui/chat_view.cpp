#include "tui/chat_view.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "messages/message_text.hpp"
#include "tui/record_fields.hpp"
#include "tui/terminal.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

constexpr std::size_t SHORT_ID_BYTES = 8;
constexpr std::string_view NO_MESSAGES_LINE = "сообщений пока нет";
constexpr std::string_view READ_MARK = "прочитано";
constexpr std::string_view UNREAD_MARK = "не прочитано";
constexpr std::string_view UNKNOWN_NAME = "unknown";

// The sender is "sender_id" when present, else "user_id"; the member taken must be a
// string, else the sender is empty (a non-string "sender_id" hides "user_id").
std::string sender_id(const Json& message) {
  return preferred_string(message, "sender_id", "user_id").value_or(std::string{});
}

bool string_member_equals(const Json& record, std::string_view key, std::string_view expected) {
  const Json* member = json_member(record, key);
  return member != nullptr && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// Whether the other side has read one of our own messages.
bool own_message_read(const Json& message) {
  const Json* is_read = json_member(message, "is_read");
  if (is_read != nullptr && is_read->is_boolean() && is_read->get<bool>()) return true;
  return to_lower_full(json_string_or_empty(message, "send_status")) == "read";
}

// The name shown for a sender missing from the map: a short form of a long enough id.
std::string unnamed_sender(std::string_view id) {
  return id.size() >= SHORT_ID_BYTES ? short_id(id) : std::string(UNKNOWN_NAME);
}

}  // namespace

std::string short_id(std::string_view id) {
  if (id.size() <= SHORT_ID_BYTES) return std::string(id);
  return std::string(prefix_on_char_boundary(id, SHORT_ID_BYTES));
}

UserNames build_user_names(const Json& current_user, const Json& chat_item, const std::vector<Json>& members) {
  UserNames names;
  if (std::optional<std::string> id = json_string_member(current_user, "id")) {
    names[*id] = preferred_string(current_user, "username", "first_name").value_or("me");
  }

  // The peer of the list item itself, never of a nested "chat" record.
  if (const Json* peer = json_member(chat_item, "peer")) {
    if (std::optional<std::string> id = json_string_member(*peer, "id")) {
      names[*id] = preferred_string(*peer, "username", "first_name").value_or("user");
    }
  }

  // Later entries replace earlier ones, so a member record wins over the two above.
  for (const Json& member : members) {
    const Json* nested_user = json_member(member, "user");
    const Json& user = nested_user != nullptr ? *nested_user : member;
    const Json* id_member = json_member(user, "id");
    if (id_member == nullptr) id_member = json_member(member, "user_id");
    if (id_member == nullptr || !id_member->is_string()) continue;
    const std::string& id = id_member->get_ref<const std::string&>();
    std::optional<std::string> name = preferred_string(user, "username", "first_name");
    names[id] = name ? std::move(*name) : short_id(id);
  }
  return names;
}

std::string message_line(const Json& message, std::string_view sender_name, std::string_view own_user_id) {
  const bool own = sender_id(message) == own_user_id;
  const std::string_view mark = !own || own_message_read(message) ? READ_MARK : UNREAD_MARK;
  std::string line = "@";
  line.append(sender_name.empty() ? UNKNOWN_NAME : sender_name);
  line.append("[").append(mark).append("]:");
  line.append(message_text(message));
  return line;
}

std::string render_messages(const std::vector<Json>& messages, const UserNames& names, std::string_view own_user_id) {
  if (messages.empty()) return std::string(NO_MESSAGES_LINE) + "\n\n";
  std::string out;
  const std::size_t first = messages.size() > MESSAGES_SHOWN ? messages.size() - MESSAGES_SHOWN : 0;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const Json& message = messages[i];
    const std::string id = sender_id(message);
    auto known = names.find(id);
    const std::string name = known != names.end() ? known->second : unnamed_sender(id);
    out.append(message_line(message, name, own_user_id)).append("\n");
  }
  out.append("\n");
  return out;
}

void print_messages(const std::vector<Json>& messages, const UserNames& names, std::string_view own_user_id) {
  print_out(render_messages(messages, names, own_user_id));
}

void apply_chat_events(std::vector<Json>& messages, std::string_view chat_id, const std::vector<WsEvent>& events) {
  // The string ids listed so far, so a burst of events costs one lookup each
  // instead of a scan of the whole list. Edits keep the id they replace.
  std::unordered_set<std::string> listed_ids;
  for (const Json& message : messages) {
    if (const Json* id = json_member(message, "id"); id != nullptr && id->is_string()) {
      listed_ids.insert(id->get_ref<const std::string&>());
    }
  }
  for (const WsEvent& event : events) {
    const Json& payload = event.payload;
    if (!payload.is_object()) continue;

    if (event.event_type == "message.new") {
      if (!string_member_equals(payload, "chat_id", chat_id)) continue;
      const Json* id = json_member(payload, "id");
      if (id == nullptr) continue;
      // A message already listed (loaded with the history, appended from the
      // send answer, or announced twice) is not shown a second time.
      if (id->is_string() && !listed_ids.insert(id->get_ref<const std::string&>()).second) continue;
      messages.push_back(payload);
    } else if (event.event_type == "message.edited" || event.event_type == "message.deleted") {
      // The message stays in the list; a deleted one then reads as deleted.
      const Json* id = json_member(payload, "id");
      if (id == nullptr || !id->is_string()) continue;
      const std::string& wanted = id->get_ref<const std::string&>();
      for (Json& message : messages) {
        if (string_member_equals(message, "id", wanted)) {
          message = payload;
          break;
        }
      }
    }
  }
}

}  // namespace kc
