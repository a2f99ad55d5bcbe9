#pragma once
// The queries of each aggregate on PostgreSQL, run in whatever scope they are
// bound to: the store's, or one transaction's. Inside a scope a failed
// statement throws StatementFailed, which the scope turns back into a value.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/pg_connection.hpp"
#include "server/store/store.hpp"

namespace kc::server::pg {

// Thrown by `run` below and caught by the scope; never leaves the store.
struct StatementFailed {
  Failure failure;
};

// Runs a prepared statement; a failure leaves through StatementFailed.
Rows run(Connection& c, const std::string& sql, std::initializer_list<Param> params = {});
Rows run(Connection& c, const std::string& sql, const std::vector<Param>& params);

// Runs `body`, turning what it throws into a value.
Status guarded(Connection& c, const std::function<Status(Connection&)>& body);

// What a query does: one statement that reads, several that must see one state
// of the database, or a write.
enum class Access { Lookup, Read, Write };

// Where queries run.
class Scope {
 public:
  virtual ~Scope() = default;
  virtual Status run(Access access, const std::function<Status(Connection&)>& body) = 0;
};

// `body` returns Result<T>; its value comes back unless the scope failed around it.
template <class T, class F>
Result<T> in_scope(Scope& scope, Access access, F&& body) {
  std::optional<Result<T>> out;
  Status status = scope.run(access, [&](Connection& connection) -> Status {
    out.emplace(body(connection));
    if (*out) return Status{};
    return out->error();
  });
  if (!status) return status.error();
  return std::move(*out);
}

class PgUsers final : public UserStore {
 public:
  explicit PgUsers(Scope& scope) : scope_(scope) {}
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
  Scope& scope_;
};

class PgTokens final : public TokenStore {
 public:
  explicit PgTokens(Scope& scope) : scope_(scope) {}
  Result<TokenRecord> find_token(std::string_view digest, TokenKind kind) override;
  Result<bool> rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                              const IssuedTokens& tokens) override;
  Status purge_expired_tokens(std::int64_t now) override;

 private:
  Scope& scope_;
};

class PgChats final : public ChatStore {
 public:
  explicit PgChats(Scope& scope) : scope_(scope) {}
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

class PgMessages final : public MessageStore {
 public:
  explicit PgMessages(Scope& scope) : scope_(scope) {}
  Result<std::vector<Message>> history(const HistoryQuery& query) override;
  Result<PostedMessage> post_message(std::string_view chat_id, std::string_view sender_id, std::string_view text,
                                     std::string_view created_at) override;
  Result<ReadChange> mark_read(std::string_view chat_id, std::string_view reader_id) override;
  Result<MessageChange> edit_message(std::string_view message_id, std::string_view editor_id, std::string_view text,
                                     std::string_view edited_at) override;
  Result<MessageChange> delete_message(std::string_view message_id, std::string_view editor_id,
                                       std::string_view deleted_at) override;

 private:
  Scope& scope_;
};

class PgLimits final : public SharedLimits {
 public:
  explicit PgLimits(Scope& scope) : scope_(scope) {}
  Result<std::optional<std::int64_t>> take_token(std::string_view key, double per_second, double burst,
                                                 std::int64_t now_ms) override;
  Status add_failure(std::string_view key, std::int64_t now_ms, std::int64_t forget_ms) override;
  Result<std::optional<std::int64_t>> nth_newest_failure(std::string_view key, int nth,
                                                         std::int64_t after_ms) override;
  Status forget_failures(std::string_view key) override;

 private:
  Scope& scope_;
};

// The aggregates bound to one scope.
struct PgRecords {
  explicit PgRecords(Scope& scope) : users(scope), tokens(scope), chats(scope), messages(scope), limits(scope) {}
  PgUsers users;
  PgTokens tokens;
  PgChats chats;
  PgMessages messages;
  PgLimits limits;
};

// Sends a notification on `channel`; one too long for NOTIFY is kept in the
// database and the notification names its row (see pg_listener.hpp).
void send_notification(Connection& c, std::string_view channel, std::string_view payload);

// The time now as the SQLite store writes it: 2026-01-02T03:04:05.678Z.
inline constexpr const char* NOW_TEXT =
    R"sql(to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))sql";

// Row helpers shared by the aggregates' queries.
User read_user(const Rows& rows, int row, int first);

// A user's place in a chat.
struct Seat {
  std::int64_t chat_seq;
  std::int64_t user_seq;
  std::int64_t read_seq;
};
// NotFound unless the user is a member of the chat.
Result<Seat> membership(Connection& c, std::string_view chat_id, std::string_view user_id);
std::vector<Member> members_of(Connection& c, std::int64_t chat_seq);
Message message_by_seq(Connection& c, std::int64_t seq);
// Several messages at once, by seq.
std::map<std::int64_t, Message> messages_by_seq(Connection& c, const std::vector<std::int64_t>& seqs);
void insert_tokens(Connection& c, std::int64_t login, const IssuedTokens& tokens);

}  // namespace kc::server::pg
