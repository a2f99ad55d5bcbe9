#pragma once
// The records the storage keeps and hands out, the same for every store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kc::server {

struct User {
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
};

struct NewUser {
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string password_hash;  // empty: the user cannot log in until a password is set
};

struct Credentials {
  User user;
  std::string password_hash;
  bool disabled = false;  // an operator turned the account off: no login
};

// A user as the operator's listing shows it.
struct UserEntry {
  User user;
  bool disabled = false;
};

struct Chat {
  std::string id;
  std::string type;  // "direct" or "group"
  std::optional<std::string> title;
};

struct Member {
  User user;
  std::string role;  // "owner" or "member"
};

// A chat as the operator's listing shows it: its members' names in their order in the chat.
struct ChatEntry {
  Chat chat;
  std::vector<std::string> member_names;
};

struct Message {
  std::string id;
  std::string chat_id;
  std::string sender_id;
  std::string text;
  std::string created_at;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  bool is_read = false;  // some member other than the sender has read past it
};

struct ChatSummary {
  Chat chat;
  std::optional<User> peer;  // direct chats: the other participant
  std::int64_t unread_count = 0;
  std::optional<Message> last_message;
  std::vector<Member> members;
};

// A message change together with who has to hear about it.
struct MessageChange {
  Message message;
  std::vector<std::string> member_ids;
};

// Moving a read mark forward: the messages it turned read (no member but
// their sender had read them before), at most the last 30 of each sender,
// oldest first and already showing is_read.
struct ReadChange {
  std::vector<Message> turned_read;
};

struct PostedMessage {
  MessageChange change;
  ReadChange read;
};

// One page of history: `before` is a message id of the same chat, or nothing for the newest.
struct HistoryQuery {
  std::string chat_id;
  std::string viewer_id;
  int limit = 50;
  std::optional<std::string> before;
};

// Digests of a freshly issued token pair with their expiry times (unix seconds).
struct IssuedTokens {
  std::string access_digest;
  std::string refresh_digest;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
};

enum class TokenKind { Access, Refresh };

struct TokenRecord {
  std::string digest;
  std::int64_t login_id = 0;
  std::string user_id;
  std::int64_t expires_at = 0;
  bool used = false;     // a refresh token already exchanged
  bool revoked = false;  // its whole login was revoked
  std::int64_t login_started_at = 0;  // unix seconds of the login's password check
};

}  // namespace kc::server
