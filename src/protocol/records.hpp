#pragma once
// The records both programs exchange, each with one writer (the server's form)
// and one reader that applies the client's lenient rules: a member of the wrong
// kind reads as missing or empty, never as a failure, so any JSON value reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/text_member.hpp"
#include "util/json.hpp"

namespace kc::protocol {

struct User {
  TextMember id;
  TextMember username;
  TextMember first_name;
  TextMember last_name;

  // "username", else "first_name" (see preferred).
  std::optional<std::string> display_name() const { return preferred(username, first_name); }
};

// A chat member: {"user": {...}, "role": ...}, or the user's members at the top
// level, or a "user_id" there.
struct Member {
  User user;  // the nested "user" when present, else the member record itself
  TextMember user_id;
  TextMember role;

  // The user's "id" when present (it must be a string), else "user_id".
  std::optional<std::string> id() const { return user.id.present() ? user.id.text() : user_id.text(); }
};

struct Message {
  bool is_object = false;  // a message record at all; anything else shows as unsupported
  TextMember id;
  TextMember chat_id;
  TextMember sender_id;
  TextMember user_id;  // an older name of the sender, read when "sender_id" is absent
  TextMember text;
  TextMember created_at;
  TextMember edited_at;
  TextMember deleted_at;
  TextMember send_status;
  std::optional<bool> is_read;  // when a boolean
  bool has_attachments = false; // a non-empty "attachments" array

  // "sender_id", else "user_id", when a string; else empty.
  std::string sender() const { return preferred(sender_id, user_id).value_or(std::string{}); }
  // Deleted: "deleted_at" is present and not null.
  bool is_deleted() const { return deleted_at.present() && deleted_at.kind() != TextMember::Kind::Null; }
  // Someone other than the sender has read it: "is_read" true, or "send_status" "read" in any case.
  bool read_by_others() const;
};

struct Chat {
  TextMember id;
  TextMember type;  // "direct" or "group"
  TextMember title;
  TextMember username;  // a title fallback some servers send
};

// One entry of the chat list.
struct ChatItem {
  Chat chat;  // the nested "chat" when present, else the item itself
  std::optional<User> peer;  // when "peer" is present, of whatever kind
  std::uint64_t unread_count = 0;  // a positive integer; anything else reads as 0
  Message last_message;  // not an object when there is none
  std::optional<std::vector<Member>> members;  // when "members" is an array

  // The chat's "id" when a string, else empty.
  const std::string& id() const { return chat.id.text_or_empty(); }
  // A direct chat with a peer: the peer's name or "direct"; else the chat's
  // "title", else its "username", or "chat".
  std::string title() const;
};

struct TokenPair {
  TextMember access_token;
  TextMember refresh_token;
  std::optional<std::int64_t> expires_in;  // seconds; when an integer
};

// The answer to a login or a renewal: a token pair and, for a login, the user
// as it came, kept whole because the session file stores it that way.
struct AuthAnswer {
  std::optional<TokenPair> tokens;  // when "tokens" is present
  std::optional<Json> user;         // when "user" is present
};

// {"error": {"code": ..., "message": ...}}
struct ErrorBody {
  TextMember code;
  TextMember message;
};

User read_user(const Json& record);
Member read_member(const Json& record);
Message read_message(const Json& record);
Chat read_chat(const Json& record);
ChatItem read_chat_item(const Json& record);
TokenPair read_token_pair(const Json& record);
AuthAnswer read_auth_answer(const Json& answer);
ErrorBody read_error_body(const Json& answer);

// The lists inside the answers {"chats": [...]}, {"messages": [...]} and
// {"members": [...]}; none when the answer has no such array.
std::vector<ChatItem> read_chat_list(const Json& answer);
std::vector<Message> read_message_list(const Json& answer);
std::vector<Member> read_member_list(const Json& answer);

Json write(const User& user);
Json write(const Member& member);
Json write(const Message& message);
Json write(const Chat& chat);
Json write(const ChatItem& item);
Json write(const TokenPair& tokens);
Json write(const ErrorBody& error);
Json write_auth_answer(const TokenPair& tokens, const User* user);
Json write_chat_list(const std::vector<ChatItem>& items);
Json write_message_list(const std::vector<Message>& messages);
Json write_member_list(const std::vector<Member>& members);

}  // namespace kc::protocol
