#pragma once
// The storage interface of the server. Handlers and the admin commands use only
// this; SQLite implements it today, and a shared database for several server
// instances can implement it later without touching them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/result.hpp"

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

class Store {
 public:
  virtual ~Store() = default;

  // Cheap check that the database answers.
  virtual Status ping() = 0;

  // Runs `steps` as one transaction: the writes they make through this store
  // are kept together when they succeed, and none of them is when they fail.
  virtual Status atomically(const std::function<Status()>& steps) = 0;
  // The same, but only when the database's write lock is free at once: nothing
  // (and no step run) when another connection or program holds it.
  virtual std::optional<Status> atomically_if_free(const std::function<Status()>& steps) = 0;

  virtual Result<User> add_user(const NewUser& user) = 0;
  virtual Result<std::int64_t> user_count() = 0;
  virtual Result<User> user_by_id(std::string_view user_id) = 0;
  virtual Result<Credentials> credentials(std::string_view username) = 0;
  // Replaces the hash and revokes every login of the user, in one transaction.
  virtual Status set_password_hash(std::string_view username, std::string_view password_hash) = 0;

  virtual Result<Chat> add_direct_chat(std::string_view username_a, std::string_view username_b) = 0;
  // The first name is the owner.
  virtual Result<Chat> add_group_chat(std::string_view title, const std::vector<std::string>& usernames) = 0;

  // Every chat of the user, latest activity first.
  virtual Result<std::vector<ChatSummary>> chats_of(std::string_view user_id) = 0;
  // NotFound unless `viewer_id` is a member.
  virtual Result<std::vector<Member>> members(std::string_view chat_id, std::string_view viewer_id) = 0;
  // Oldest first.
  virtual Result<std::vector<Message>> history(const HistoryQuery& query) = 0;
  // Stores a message and moves the sender's read mark to it.
  virtual Result<PostedMessage> post_message(std::string_view chat_id, std::string_view sender_id,
                                             std::string_view text, std::string_view created_at) = 0;
  // Moves the reader's read mark to the chat's newest message.
  virtual Result<ReadChange> mark_read(std::string_view chat_id, std::string_view reader_id) = 0;
  // Forbidden unless `editor_id` wrote the message; NotFound unless they can see it.
  virtual Result<MessageChange> edit_message(std::string_view message_id, std::string_view editor_id,
                                             std::string_view text, std::string_view edited_at) = 0;
  virtual Result<MessageChange> delete_message(std::string_view message_id, std::string_view editor_id,
                                               std::string_view deleted_at) = 0;

  // Tokens are kept only as digests. A login groups the tokens issued from one
  // password check and its refreshes, so that they can be revoked together.
  virtual Result<std::int64_t> open_login(std::string_view user_id, const IssuedTokens& tokens,
                                          std::int64_t now) = 0;
  virtual Result<TokenRecord> find_token(std::string_view digest, TokenKind kind) = 0;
  // Marks the refresh token used and stores the new pair in the same login; false
  // when the token was already used (the caller treats that as reuse).
  virtual Result<bool> rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                                      const IssuedTokens& tokens) = 0;
  virtual Status revoke_login(std::int64_t login_id) = 0;
  virtual Result<bool> login_active(std::int64_t login_id) = 0;
  // Deletes the tokens that expired at or before `now` (unix seconds), so that a
  // backward step of the system clock cannot make them valid again.
  virtual Status purge_expired_tokens(std::int64_t now) = 0;
};

}  // namespace kc::server
