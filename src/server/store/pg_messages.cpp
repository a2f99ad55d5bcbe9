// Messages and read marks on PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "server/store/ids.hpp"
#include "server/store/pg_records.hpp"

namespace kc::server::pg {
namespace {

// Read-mark updates sent back per sender when a reader catches up.
constexpr int READ_UPDATE_LIMIT = 30;

constexpr const char* MESSAGE_SELECT = R"sql(
SELECT m.id, c.id, u.id, m.text, m.created_at, m.edited_at, m.deleted_at,
  EXISTS(SELECT 1 FROM members r
         WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.read_seq >= m.seq), m.seq
FROM messages m JOIN chats c ON c.seq = m.chat_seq JOIN users u ON u.seq = m.sender_seq
)sql";

Message read_message(const Rows& rows, int row) {
  Message m;
  m.id = rows.text(row, 0);
  m.chat_id = rows.text(row, 1);
  m.sender_id = rows.text(row, 2);
  m.text = rows.text(row, 3);
  m.created_at = rows.text(row, 4);
  m.edited_at = rows.optional_text(row, 5);
  m.deleted_at = rows.optional_text(row, 6);
  m.is_read = rows.boolean(row, 7);
  return m;
}

// An array parameter of bigints, in its text form: {1,2,3}.
std::string bigint_array(const std::vector<std::int64_t>& numbers) {
  std::string text = "{";
  for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? "," : "") + std::to_string(numbers[i]);
  return text + "}";
}

std::vector<std::string> member_ids(Connection& c, std::int64_t chat_seq) {
  Rows rows = run(c, "SELECT u.id FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = $1::bigint",
                  {chat_seq});
  std::vector<std::string> ids;
  for (int i = 0; i < rows.size(); ++i) ids.push_back(rows.text(i, 0));
  return ids;
}

// Holds the chat's row until the transaction ends, so that the chat's messages
// are numbered and their read marks moved in the order their transactions
// commit, whichever instance writes them. Nothing when there is no such chat.
std::optional<std::int64_t> lock_chat(Connection& c, std::string_view chat_id) {
  Rows rows = run(c, "SELECT seq FROM chats WHERE id = $1 FOR NO KEY UPDATE", {chat_id});
  if (rows.empty()) return std::nullopt;
  return rows.number(0, 0);
}

// A message its author may change.
struct OwnMessage {
  std::int64_t seq;
  std::int64_t chat_seq;
  bool deleted;
};

Result<OwnMessage> own_message(Connection& c, std::string_view message_id, std::string_view editor_id) {
  Rows rows = run(c, R"sql(
SELECT m.seq, m.chat_seq, m.sender_seq = me.user_seq, m.deleted_at IS NOT NULL
FROM messages m JOIN members me ON me.chat_seq = m.chat_seq JOIN users u ON u.seq = me.user_seq
WHERE m.id = $1 AND u.id = $2)sql",
                  {message_id, editor_id});
  if (rows.empty()) return fail(Fault::NotFound, "no such message");
  if (!rows.boolean(0, 2)) return fail(Fault::Forbidden, "only the author may change a message");
  return OwnMessage{rows.number(0, 0), rows.number(0, 1), rows.boolean(0, 3)};
}

// Moves the mark alone, for a reader with nothing of others to turn read.
ReadChange advance_read_mark(Connection& c, const Seat& seat, std::int64_t seq) {
  // greatest(): a mark never moves back, whatever another instance moved it to.
  run(c,
      "UPDATE members SET read_seq = greatest(read_seq, $1::bigint) "
      "WHERE chat_seq = $2::bigint AND user_seq = $3::bigint",
      {seq, seat.chat_seq, seat.user_seq});
  return ReadChange{};
}

ReadChange move_read_mark(Connection& c, const Seat& seat, std::int64_t seq) {
  ReadChange change;
  if (seq <= seat.read_seq) return change;
  // Messages of others that nobody but their sender and this reader had read.
  Rows unread = run(c, R"sql(
SELECT m.seq, m.sender_seq FROM messages m
WHERE m.chat_seq = $1::bigint AND m.seq > $2::bigint AND m.seq <= $3::bigint AND m.sender_seq <> $4::bigint
  AND NOT EXISTS(SELECT 1 FROM members r
                 WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.user_seq <> $4::bigint
                   AND r.read_seq >= m.seq)
ORDER BY m.seq DESC)sql",
                    {seat.chat_seq, seat.read_seq, seq, seat.user_seq});
  std::map<std::int64_t, int> per_sender;
  std::vector<std::int64_t> turned;
  for (int i = 0; i < unread.size(); ++i) {
    if (++per_sender[unread.number(i, 1)] <= READ_UPDATE_LIMIT) turned.push_back(unread.number(i, 0));
  }
  advance_read_mark(c, seat, seq);
  std::map<std::int64_t, Message> read = messages_by_seq(c, turned);
  for (auto& [message_seq, message] : read) change.turned_read.push_back(std::move(message));
  return change;
}

// The sender's seat in the chat and the chat's activity mark, with everyone to
// tell, in one read; no seat when the sender is not a member.
struct Audience {
  std::optional<Seat> sender;
  std::int64_t activity = 0;
  std::vector<std::string> member_ids;
};

Audience audience(Connection& c, std::int64_t chat_seq, std::string_view sender_id) {
  Rows rows = run(c, R"sql(
SELECT me.user_seq, me.read_seq, u.id, c.activity
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.seq = $1::bigint)sql",
                  {chat_seq});
  Audience found;
  for (int i = 0; i < rows.size(); ++i) {
    std::string id = rows.text(i, 2);
    if (id == sender_id) {
      found.sender = Seat{chat_seq, rows.number(i, 0), rows.number(i, 1)};
      found.activity = rows.number(i, 3);
    }
    found.member_ids.push_back(std::move(id));
  }
  return found;
}

// Inserts the message and makes it the chat's latest activity; its seq.
std::int64_t insert_message(Connection& c, const Seat& seat, const Message& message) {
  Rows rows = run(c, R"sql(
WITH added AS (
  INSERT INTO messages(id, chat_seq, sender_seq, text, created_at) VALUES($1, $2::bigint, $3::bigint, $4, $5)
  RETURNING seq)
UPDATE chats SET activity = added.seq FROM added WHERE chats.seq = $2::bigint RETURNING added.seq)sql",
                  {message.id, seat.chat_seq, seat.user_seq, message.text, message.created_at});
  return rows.number(0, 0);
}

}  // namespace

Message message_by_seq(Connection& c, std::int64_t seq) {
  Rows rows = run(c, std::string(MESSAGE_SELECT) + " WHERE m.seq = $1::bigint", {seq});
  if (rows.empty()) throw StatementFailed{fail(Fault::NotFound, "no such message")};
  return read_message(rows, 0);
}

std::map<std::int64_t, Message> messages_by_seq(Connection& c, const std::vector<std::int64_t>& seqs) {
  std::map<std::int64_t, Message> found;
  if (seqs.empty()) return found;
  Rows rows = run(c, std::string(MESSAGE_SELECT) + " WHERE m.seq = ANY($1::bigint[])", {bigint_array(seqs)});
  for (int i = 0; i < rows.size(); ++i) found.emplace(rows.number(i, 8), read_message(rows, i));
  return found;
}

Result<std::vector<Message>> PgMessages::history(const HistoryQuery& query) {
  return in_scope<std::vector<Message>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<Message>> {
    auto seat = membership(c, query.chat_id, query.viewer_id);
    if (!seat) return seat.error();
    std::int64_t before_seq = INT64_MAX;
    if (query.before) {
      Rows before = run(c, "SELECT seq FROM messages WHERE id = $1 AND chat_seq = $2::bigint",
                        {*query.before, seat->chat_seq});
      if (before.empty()) return fail(Fault::Invalid, "before names no message of this chat");
      before_seq = before.number(0, 0);
    }
    Rows rows = run(c,
                    std::string(MESSAGE_SELECT) +
                        " WHERE m.chat_seq = $1::bigint AND m.seq < $2::bigint ORDER BY m.seq DESC LIMIT $3::integer",
                    {seat->chat_seq, before_seq, query.limit});
    std::vector<Message> page;
    for (int i = rows.size() - 1; i >= 0; --i) page.push_back(read_message(rows, i));
    return page;
  });
}

Result<PostedMessage> PgMessages::post_message(std::string_view chat_id, std::string_view sender_id,
                                               std::string_view text, std::string_view created_at) {
  return in_scope<PostedMessage>(scope_, Access::Write, [&](Connection& c) -> Result<PostedMessage> {
    // The lock first: the seq is drawn below, while it is held.
    const auto chat_seq = lock_chat(c, chat_id);
    if (!chat_seq) return fail(Fault::NotFound, "no such chat");
    Audience found = audience(c, *chat_seq, sender_id);
    if (!found.sender) return fail(Fault::NotFound, "no such chat");
    PostedMessage posted;
    posted.change.member_ids = std::move(found.member_ids);
    // The row as stored, without reading it back: the seq is above every read
    // mark, so nobody has read it yet.
    Message& message = posted.change.message;
    message.id = time_ordered_uuid(std::chrono::system_clock::now());
    message.chat_id = chat_id;
    message.sender_id = sender_id;
    message.text = text;
    message.created_at = created_at;
    const std::int64_t seq = insert_message(c, *found.sender, message);
    // `activity` is at least the chat's newest message: a sender already past
    // it has nothing of others to turn read.
    posted.read = found.sender->read_seq >= found.activity ? advance_read_mark(c, *found.sender, seq)
                                                           : move_read_mark(c, *found.sender, seq);
    return posted;
  });
}

Result<ReadChange> PgMessages::mark_read(std::string_view chat_id, std::string_view reader_id) {
  return in_scope<ReadChange>(scope_, Access::Write, [&](Connection& c) -> Result<ReadChange> {
    // Two readers at once must not both turn the same messages read.
    if (!lock_chat(c, chat_id)) return fail(Fault::NotFound, "no such chat");
    auto seat = membership(c, chat_id, reader_id);
    if (!seat) return seat.error();
    Rows newest = run(c, "SELECT coalesce(max(seq), 0) FROM messages WHERE chat_seq = $1::bigint", {seat->chat_seq});
    return move_read_mark(c, *seat, newest.number(0, 0));
  });
}

Result<MessageChange> PgMessages::edit_message(std::string_view message_id, std::string_view editor_id,
                                               std::string_view text, std::string_view edited_at) {
  return in_scope<MessageChange>(scope_, Access::Write, [&](Connection& c) -> Result<MessageChange> {
    auto target = own_message(c, message_id, editor_id);
    if (!target) return target.error();
    if (target->deleted) return fail(Fault::Invalid, "the message was deleted");
    // A deletion committed since the look above wins.
    Rows edited = run(c, "UPDATE messages SET text = $1, edited_at = $2 WHERE seq = $3::bigint AND deleted_at IS NULL",
                      {text, edited_at, target->seq});
    if (edited.affected() == 0) return fail(Fault::Invalid, "the message was deleted");
    return MessageChange{message_by_seq(c, target->seq), member_ids(c, target->chat_seq)};
  });
}

Result<MessageChange> PgMessages::delete_message(std::string_view message_id, std::string_view editor_id,
                                                 std::string_view deleted_at) {
  return in_scope<MessageChange>(scope_, Access::Write, [&](Connection& c) -> Result<MessageChange> {
    auto target = own_message(c, message_id, editor_id);
    if (!target) return target.error();
    if (!target->deleted) {
      // Only the first deletion counts, also when two arrive at once.
      run(c, "UPDATE messages SET text = '', deleted_at = $1 WHERE seq = $2::bigint AND deleted_at IS NULL",
          {deleted_at, target->seq});
    }
    return MessageChange{message_by_seq(c, target->seq), member_ids(c, target->chat_seq)};
  });
}

}  // namespace kc::server::pg
