/*
 * Declares the store's four groups of queries, each holding only a reference to the Scope it runs
 * in. A method hands its SQL to that scope as a body, and the scope picks the connection, opens
 * the transaction or savepoint and turns SQLite errors into values. The same query code thus
 * serves the store directly and a caller's open transaction. The free helpers take a Connection
 * instead, because they are called from inside a body that is already running.
 */
#pragma once
// The queries of each aggregate on SQLite, run in whatever scope they are
// bound to: the store's, or one transaction's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/sqlite_connection.hpp"
#include "server/store/store.hpp"

namespace kc::server::sqlite {

class SqliteUsers final : public UserStore {
 public:
  explicit SqliteUsers(Scope& scope) : scope_(scope) {}
  Result<User> add_user(const NewUser& user) override;
  Result<std::int64_t> user_count() override;
  Result<User> user_by_id(std::string_view user_id) override;
  Result<Credentials> credentials(std::string_view username) override;
  Status set_password_hash(std::string_view username, std::string_view password_hash) override;
  Result<std::vector<UserEntry>> list_users() override;
  Result<bool> set_disabled(std::string_view username, bool disabled) override;
  Result<std::int64_t> open_login(std::string_view user_id, const IssuedTokens& tokens, std::int64_t now) override;
  Status revoke_login(std::int64_t login_id) override;
  Result<bool> login_active(std::int64_t login_id) override;

 private:
  // Not owned: the scope must outlive this object, and the same holds for the other three classes.
  Scope& scope_;
};

class SqliteTokens final : public TokenStore {
 public:
  explicit SqliteTokens(Scope& scope) : scope_(scope) {}
  Result<TokenRecord> find_token(std::string_view digest, TokenKind kind) override;
  Result<bool> rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                              const IssuedTokens& tokens) override;
  Status purge_expired_tokens(std::int64_t now) override;

 private:
  Scope& scope_;
};

class SqliteChats final : public ChatStore {
 public:
  explicit SqliteChats(Scope& scope) : scope_(scope) {}
  Result<Chat> add_direct_chat(std::string_view username_a, std::string_view username_b) override;
  Result<Chat> add_group_chat(std::string_view title, const std::vector<std::string>& usernames) override;
  Result<std::vector<ChatSummary>> chats_of(std::string_view user_id) override;
  Result<std::vector<Member>> members(std::string_view chat_id, std::string_view viewer_id) override;
  Result<std::vector<ChatEntry>> list_chats() override;
  Status add_member(std::string_view chat_id, std::string_view username) override;
  Status remove_member(std::string_view chat_id, std::string_view username) override;
  Status rename_chat(std::string_view chat_id, std::string_view title) override;

 private:
  Scope& scope_;
};

// Each write is a transaction of its own when bound to the store's scope, and a savepoint when
// bound to a transaction, where it becomes lasting only with that transaction's commit.
class SqliteMessages final : public MessageStore {
 public:
  explicit SqliteMessages(Scope& scope) : scope_(scope) {}
  // Returns the page oldest first; NotFound when the viewer is not a member, Invalid when `before`
  // is not a message of the chat.
  Result<std::vector<Message>> history(const HistoryQuery& query) override;
  Result<PostedMessage> post_message(std::string_view chat_id, std::string_view sender_id, std::string_view text,
                                     std::string_view created_at) override;
  // Reads up to the chat's newest message. The change comes back empty when the mark was already
  // there.
  Result<ReadChange> mark_read(std::string_view chat_id, std::string_view reader_id) override;
  Result<MessageChange> edit_message(std::string_view message_id, std::string_view editor_id, std::string_view text,
                                     std::string_view edited_at) override;
  // May be repeated: a message already deleted is returned unchanged with its first deletion time.
  Result<MessageChange> delete_message(std::string_view message_id, std::string_view editor_id,
                                       std::string_view deleted_at) override;

 private:
  Scope& scope_;
};

// The four bound to one scope.
struct SqliteRecords {
  // Only stores the reference and runs no query, so a transaction can pass itself here while it is
  // still being constructed.
  explicit SqliteRecords(Scope& scope) : users(scope), tokens(scope), chats(scope), messages(scope) {}
  SqliteUsers users;
  SqliteTokens tokens;
  SqliteChats chats;
  SqliteMessages messages;
};

// Row helpers shared by the aggregates' queries.
User read_user(SQLite::Statement& row, int first);

// A user's place in a chat.
struct Seat {
  // chat_seq and user_seq are the tables' integer row keys, not the text ids that callers of the
  // store use.
  std::int64_t chat_seq;
  std::int64_t user_seq;
  // The seq of the newest message the user has read, 0 before the first. It is a copy from when
  // the seat was loaded and does not follow later updates of the mark.
  std::int64_t read_seq;
};
// NotFound unless the user is a member of the chat.
Result<Seat> membership(Connection& c, std::string_view chat_id, std::string_view user_id);
// Takes no viewer, so whether someone may see the list has to be settled before the call.
std::vector<Member> members_of(Connection& c, std::int64_t chat_seq);
// Call it after the writes it should show: the read flag is computed from the marks stored at that
// moment. The seq must name an existing message.
Message message_by_seq(Connection& c, std::int64_t seq);
void insert_tokens(Connection& c, std::int64_t login, const IssuedTokens& tokens);

}  // namespace kc::server::sqlite
