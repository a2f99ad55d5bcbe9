#pragma once
// The storage interface of the server, cut by aggregate. Handlers and the admin
// commands use only this; SQLite implements it today, and a shared database for
// several server instances can implement it later without touching them.
//
// The records are reached through the store itself, where every call is a
// transaction of its own, or through one explicit Transaction, where the calls
// are kept or dropped together.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/result.hpp"
#include "server/store/records.hpp"

namespace kc::server {

// Users, their passwords, and the logins each password check opens.
class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual Result<User> add_user(const NewUser& user) = 0;
  virtual Result<std::int64_t> user_count() = 0;
  virtual Result<User> user_by_id(std::string_view user_id) = 0;
  virtual Result<Credentials> credentials(std::string_view username) = 0;
  // Replaces the hash and revokes every login of the user.
  virtual Status set_password_hash(std::string_view username, std::string_view password_hash) = 0;
  // Every user, by name in byte order (the same on every store).
  virtual Result<std::vector<UserEntry>> list_users() = 0;
  // A disabled user can neither log in nor refresh; disabling also revokes
  // every login of the user, so their tokens stop working at once. Answers
  // whether the flag changed; NotFound for an unknown name.
  virtual Result<bool> set_disabled(std::string_view username, bool disabled) = 0;

  // A login groups the tokens issued from one password check and its refreshes,
  // so that they can be revoked together. Opening one also drops expired tokens.
  virtual Result<std::int64_t> open_login(std::string_view user_id, const IssuedTokens& tokens,
                                          std::int64_t now) = 0;
  virtual Status revoke_login(std::int64_t login_id) = 0;
  virtual Result<bool> login_active(std::int64_t login_id) = 0;
};

// Access and refresh tokens, kept only as digests.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<TokenRecord> find_token(std::string_view digest, TokenKind kind) = 0;
  // Marks the refresh token used and stores the new pair in the same login; false
  // when the token was already used (the caller treats that as reuse).
  virtual Result<bool> rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                                      const IssuedTokens& tokens) = 0;
  // Deletes the tokens that expired at or before `now` (unix seconds), so that a
  // backward step of the system clock cannot make them valid again.
  virtual Status purge_expired_tokens(std::int64_t now) = 0;
};

// Chats and who is in them.
class ChatStore {
 public:
  virtual ~ChatStore() = default;
  virtual Result<Chat> add_direct_chat(std::string_view username_a, std::string_view username_b) = 0;
  // The first name is the owner.
  virtual Result<Chat> add_group_chat(std::string_view title, const std::vector<std::string>& usernames) = 0;
  // Every chat of the user, latest activity first.
  virtual Result<std::vector<ChatSummary>> chats_of(std::string_view user_id) = 0;
  // NotFound unless `viewer_id` is a member.
  virtual Result<std::vector<Member>> members(std::string_view chat_id, std::string_view viewer_id) = 0;

  // The operator's changes. Every chat, by id in byte order.
  virtual Result<std::vector<ChatEntry>> list_chats() = 0;
  // Groups only: Invalid for a direct chat, NotFound for an unknown chat or user.
  // Exists when the user is a member already.
  virtual Status add_member(std::string_view chat_id, std::string_view username) = 0;
  // NotFound when the user is no member; Forbidden for the owner and the last member.
  virtual Status remove_member(std::string_view chat_id, std::string_view username) = 0;
  virtual Status rename_chat(std::string_view chat_id, std::string_view title) = 0;
};

// Messages and each member's read mark.
class MessageStore {
 public:
  virtual ~MessageStore() = default;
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
};

// Counts that several server instances share through their database, so that
// N instances do not give anyone N times the tries. Times are unix milliseconds.
class SharedLimits {
 public:
  virtual ~SharedLimits() = default;
  // The token bucket of `key`, refilled at `per_second` up to `burst`: takes
  // one when there is one (nothing), else takes none and answers the
  // milliseconds until there is.
  virtual Result<std::optional<std::int64_t>> take_token(std::string_view key, double per_second, double burst,
                                                         std::int64_t now_ms) = 0;
  // Adds a failure of `key` at `now_ms`, and forgets every failure at or before `forget_ms`.
  virtual Status add_failure(std::string_view key, std::int64_t now_ms, std::int64_t forget_ms) = 0;
  // The time of the `nth` newest failure of `key` after `after_ms` (the newest
  // is 1), or nothing when there are fewer.
  virtual Result<std::optional<std::int64_t>> nth_newest_failure(std::string_view key, int nth,
                                                                 std::int64_t after_ms) = 0;
  virtual Status forget_failures(std::string_view key) = 0;
};

// The aggregates as one caller sees them: outside a transaction or inside one.
class Records {
 public:
  virtual ~Records() = default;
  virtual UserStore& users() = 0;
  virtual TokenStore& tokens() = 0;
  virtual ChatStore& chats() = 0;
  virtual MessageStore& messages() = 0;
  // Nothing for a store that serves one process: its instance counts in memory.
  virtual SharedLimits* limits() { return nullptr; }
};

// One write transaction. Each write made through it is a step of its own: a
// step that fails leaves nothing behind, and the steps around it stay. Reads
// through it see its writes. Rolled back unless committed.
class Transaction : public Records {
 public:
  // Unavailable when the database could not keep the steps; then none is kept.
  virtual Status commit() = 0;
  // Sends `payload` to every listener of `channel` on the database if and only
  // if this transaction commits, in commit order. Stores that serve a single
  // process have no listeners and refuse (Unavailable).
  virtual Status notify(std::string_view channel, std::string_view payload);
};

class Store : public Records {
 public:
  // Cheap check that the database answers.
  virtual Status ping() = 0;
  // A write transaction, once the database's write lock is taken; waits for it
  // as long as the store's busy time-out allows.
  virtual Result<std::unique_ptr<Transaction>> begin() = 0;
  // The same only when the lock is free at once: nothing when another
  // transaction, connection or program holds it.
  virtual std::optional<Result<std::unique_ptr<Transaction>>> begin_if_free() = 0;

  // As Transaction::notify, at once and outside any transaction.
  virtual Status notify(std::string_view channel, std::string_view payload);

  // Runs `steps` in one transaction and commits it when they succeed.
  Status atomically(const std::function<Status(Records&)>& steps);
};

}  // namespace kc::server
