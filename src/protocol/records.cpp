/*
 * Maps JSON records to typed structs and back. The readers are lenient: a member that is absent or
 * of the wrong JSON type leaves its field at a default or empty value, and the rest of the record
 * is still read. Larger records are composed from smaller ones, so a chat item goes through
 * read_chat, read_user, read_message and read_member_list, and the write overloads mirror that
 * nesting. Optional fields that are empty are left out when written.
 */
#include "protocol/records.hpp"

#include "util/unicode.hpp"

namespace kc::protocol {
namespace {

using Kind = TextMember::Kind;

// The member `key` when it is an array, else nullptr.
const Json* array_member(const Json& record, std::string_view key) {
  const Json* member = json_member(record, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// A missing key or a value that is not an array gives an empty list, which the caller cannot tell
// from an empty array. Elements are not filtered, so the list has one record for each element,
// even for one that is not an object.
template <typename Record, typename Read>
std::vector<Record> read_list(const Json& answer, std::string_view key, Read read) {
  std::vector<Record> list;
  if (const Json* array = array_member(answer, key)) {
    list.reserve(array->size());
    for (const Json& element : *array) list.push_back(read(element));
  }
  return list;
}

template <typename Record>
Json write_list(std::string_view key, const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(write(record));
  // The nested braces make an object with one member, such as {"chats": [...]}, the shape
  // read_list looks for.
  return Json{{std::string(key), std::move(list)}};
}

// Turns a count from outside into one that cannot be negative: 3 stays 3, while -2, 2.5, a text or
// an absent member become 0.
std::uint64_t positive_count(const Json* count) {
  if (count == nullptr) return 0;
  // Tested before the signed case because is_number_integer is true for unsigned numbers too, and
  // one above the int64 range would not survive the signed conversion.
  if (count->is_number_unsigned()) return count->get<std::uint64_t>();
  if (count->is_number_integer()) {
    const auto n = count->get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  return 0;
}

}  // namespace

bool Message::read_by_others() const {
  // Only a true flag settles the question. With is_read false or absent the send status still
  // decides, so false together with "read" counts as read.
  if (is_read.value_or(false)) return true;
  return to_lower_full(send_status.text_or_empty()) == "read";
}

std::string ChatItem::title() const {
  // A direct chat is named after its peer, with "direct" as the fallback when the peer has no
  // display name. A direct chat without a peer takes the line below like any other chat.
  if (chat.type.equals("direct") && peer) return peer->display_name().value_or("direct");
  return preferred(chat.title, chat.username).value_or("chat");
}

User read_user(const Json& record) {
  return User{TextMember::read(record, "id"), TextMember::read(record, "username"),
              TextMember::read(record, "first_name"), TextMember::read(record, "last_name")};
}

Member read_member(const Json& record) {
  const Json* nested = json_member(record, "user");
  // The user may be nested under "user" or spread over the record itself; user_id and role are
  // taken from the outer record in both forms.
  return Member{read_user(nested != nullptr ? *nested : record), TextMember::read(record, "user_id"),
                TextMember::read(record, "role")};
}

Message read_message(const Json& record) {
  Message message;
  message.is_object = record.is_object();
  // The flag records that there was no message object at all, and write turns such a message back
  // into null.
  if (!message.is_object) return message;
  message.id = TextMember::read(record, "id");
  message.chat_id = TextMember::read(record, "chat_id");
  message.sender_id = TextMember::read(record, "sender_id");
  message.user_id = TextMember::read(record, "user_id");
  message.text = TextMember::read(record, "text");
  message.created_at = TextMember::read(record, "created_at");
  message.edited_at = TextMember::read(record, "edited_at");
  message.deleted_at = TextMember::read(record, "deleted_at");
  message.send_status = TextMember::read(record, "send_status");
  // The field stays empty unless the member is a boolean, which keeps "not stated" apart from
  // false.
  if (const Json* is_read = json_member(record, "is_read"); is_read != nullptr && is_read->is_boolean()) {
    message.is_read = is_read->get<bool>();
  }
  const Json* attachments = array_member(record, "attachments");
  // Only the presence of attachments is kept, not their content, and write does not put them back;
  // reading and rewriting a message therefore loses them.
  message.has_attachments = attachments != nullptr && !attachments->empty();
  return message;
}

Chat read_chat(const Json& record) {
  return Chat{TextMember::read(record, "id"), TextMember::read(record, "type"), TextMember::read(record, "title"),
              TextMember::read(record, "username")};
}

ChatItem read_chat_item(const Json& record) {
  ChatItem item;
  const Json* nested = json_member(record, "chat");
  item.chat = read_chat(nested != nullptr ? *nested : record);
  if (const Json* peer = json_member(record, "peer")) item.peer = read_user(*peer);
  item.unread_count = positive_count(json_member(record, "unread_count"));
  const Json* last = json_member(record, "last_message");
  // Without a last message a null is read instead, giving a message with is_object false.
  item.last_message = read_message(last != nullptr ? *last : Json());
  // The check keeps an absent list apart from an empty one: "members": [] sets an empty list, no
  // array leaves the field unset. read_member_list alone would return an empty list for both.
  if (array_member(record, "members") != nullptr) item.members = read_member_list(record);
  return item;
}

TokenPair read_token_pair(const Json& record) {
  TokenPair tokens{TextMember::read(record, "access_token"), TextMember::read(record, "refresh_token"), {}};
  // Whole numbers only: 3600 is taken, while "3600" or 3600.5 leaves the lifetime unset.
  if (const Json* expires_in = json_member(record, "expires_in"); expires_in != nullptr && expires_in->is_number_integer()) {
    tokens.expires_in = expires_in->get<std::int64_t>();
  }
  return tokens;
}

AuthAnswer read_auth_answer(const Json& answer) {
  AuthAnswer read;
  if (const Json* tokens = json_member(answer, "tokens")) read.tokens = read_token_pair(*tokens);
  // The user is handed on as the JSON it came in, without passing through read_user.
  if (const Json* user = json_member(answer, "user")) read.user = *user;
  return read;
}

ErrorBody read_error_body(const Json& answer) {
  const Json* error = json_member(answer, "error");
  if (error == nullptr) return {};
  return ErrorBody{TextMember::read(*error, "code"), TextMember::read(*error, "message")};
}

std::vector<ChatItem> read_chat_list(const Json& answer) { return read_list<ChatItem>(answer, "chats", read_chat_item); }

std::vector<Message> read_message_list(const Json& answer) {
  return read_list<Message>(answer, "messages", read_message);
}

std::vector<Member> read_member_list(const Json& answer) { return read_list<Member>(answer, "members", read_member); }

Json write(const User& user) {
  Json record = Json::object();
  user.id.write(record, "id");
  user.username.write(record, "username");
  user.first_name.write(record, "first_name");
  user.last_name.write(record, "last_name");
  return record;
}

Json write(const Member& member) {
  Json record{{"user", write(member.user)}};
  member.user_id.write(record, "user_id");
  member.role.write(record, "role");
  return record;
}

Json write(const Message& message) {
  if (!message.is_object) return Json(nullptr);
  Json record = Json::object();
  message.id.write(record, "id");
  message.chat_id.write(record, "chat_id");
  message.sender_id.write(record, "sender_id");
  message.user_id.write(record, "user_id");
  message.text.write(record, "text");
  message.created_at.write(record, "created_at");
  message.edited_at.write(record, "edited_at");
  message.deleted_at.write(record, "deleted_at");
  message.send_status.write(record, "send_status");
  if (message.is_read) record["is_read"] = *message.is_read;
  return record;
}

Json write(const Chat& chat) {
  Json record = Json::object();
  chat.id.write(record, "id");
  chat.type.write(record, "type");
  chat.title.write(record, "title");
  chat.username.write(record, "username");
  return record;
}

Json write(const ChatItem& item) {
  // These three members are always present; last_message is null when the item has no message
  // object.
  Json record{{"chat", write(item.chat)}, {"unread_count", item.unread_count}, {"last_message", write(item.last_message)}};
  if (item.peer) record["peer"] = write(*item.peer);
  // write_member_list returns the wrapped form {"members": [...]}, so the bare array is taken out
  // to avoid nesting the key twice.
  if (item.members) record["members"] = write_member_list(*item.members).at("members");
  return record;
}

Json write(const TokenPair& tokens) {
  Json record = Json::object();
  tokens.access_token.write(record, "access_token");
  tokens.refresh_token.write(record, "refresh_token");
  if (tokens.expires_in) record["expires_in"] = *tokens.expires_in;
  return record;
}

Json write(const ErrorBody& error) {
  Json body = Json::object();
  error.code.write(body, "code");
  error.message.write(body, "message");
  // Wrapped under "error", where read_error_body expects to find it.
  return Json{{"error", std::move(body)}};
}

Json write_auth_answer(const TokenPair& tokens, const User* user) {
  Json answer{{"tokens", write(tokens)}};
  // A null pointer means the answer carries tokens only, with no "user" member.
  if (user != nullptr) answer["user"] = write(*user);
  return answer;
}

Json write_chat_list(const std::vector<ChatItem>& items) { return write_list("chats", items); }
Json write_message_list(const std::vector<Message>& messages) { return write_list("messages", messages); }
Json write_member_list(const std::vector<Member>& members) { return write_list("members", members); }

}  // namespace kc::protocol
