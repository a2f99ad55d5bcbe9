// Messages and read marks on SQLite.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "server/store/ids.hpp"
#include "server/store/sqlite_records.hpp"

namespace kc::server::sqlite {
namespace {

// Read-mark updates sent back per sender when a reader catches up.
constexpr int READ_UPDATE_LIMIT = 30;

// read_message() takes these columns by position, so a column added, dropped or moved here has to
// be matched there. The EXISTS column is the read flag: 1 once some member other than the sender
// has a read mark at or past the message. The sender's own mark is left out, since posting moves
// it onto the message. Callers append their own WHERE clause.
constexpr const char* MESSAGE_SELECT = R"sql(
SELECT m.id, c.id, u.id, m.text, m.created_at, m.edited_at, m.deleted_at,
  EXISTS(SELECT 1 FROM members r
         WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.read_seq >= m.seq), m.seq
FROM messages m JOIN chats c ON c.seq = m.chat_seq JOIN users u ON u.seq = m.sender_seq
)sql";

// The statement must already stand on a row of MESSAGE_SELECT. Null edit and delete times become
// empty optionals rather than empty strings.
Message read_message(SQLite::Statement& row) {
  Message m;
  m.id = row.getColumn(0).getString();
  m.chat_id = row.getColumn(1).getString();
  m.sender_id = row.getColumn(2).getString();
  m.text = row.getColumn(3).getString();
  m.created_at = row.getColumn(4).getString();
  m.edited_at = optional_text(row.getColumn(5));
  m.deleted_at = optional_text(row.getColumn(6));
  m.is_read = row.getColumn(7).getInt() != 0;
  return m;
}

// The query has no ORDER BY, so callers can't rely on the order of the ids.
std::vector<std::string> member_ids(Connection& c, std::int64_t chat_seq) {
  auto& q = c.prepare("SELECT u.id FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = ?");
  q.bind(1, chat_seq);
  std::vector<std::string> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  q.tryReset();
  return ids;
}

// A message its author may change.
struct OwnMessage {
  std::int64_t seq;
  std::int64_t chat_seq;
  // True once deleted_at is set; the row itself stays in the table.
  bool deleted;
};

// The join with members finds a row only while the editor sits in the message's chat. An unknown
// id, an outsider and an author who has left the chat therefore all get NotFound, and Forbidden
// goes only to a member who is not the sender.
Result<OwnMessage> own_message(Connection& c, std::string_view message_id, std::string_view editor_id) {
  auto& q = c.prepare(R"sql(
SELECT m.seq, m.chat_seq, m.sender_seq = me.user_seq, m.deleted_at IS NOT NULL
FROM messages m JOIN members me ON me.chat_seq = m.chat_seq JOIN users u ON u.seq = me.user_seq
WHERE m.id = ? AND u.id = ?)sql");
  bind_text(q, 1, message_id);
  bind_text(q, 2, editor_id);
  if (!q.executeStep()) return fail(Fault::NotFound, "no such message");
  if (q.getColumn(2).getInt() == 0) return fail(Fault::Forbidden, "only the author may change a message");
  return OwnMessage{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(3).getInt() != 0};
}

// Moves the mark alone, for a reader with nothing of others to turn read.
ReadChange advance_read_mark(Connection& c, const Seat& seat, std::int64_t seq) {
  // Sets the mark without comparing it to the old one, so callers must pass a seq that is not
  // behind it: move_read_mark() checks this first, and post_message() passes a seq that was just
  // inserted.
  auto& q = c.prepare("UPDATE members SET read_seq = ? WHERE chat_seq = ? AND user_seq = ?");
  q.bind(1, seq);
  q.bind(2, seat.chat_seq);
  q.bind(3, seat.user_seq);
  q.exec();
  return ReadChange{};
}

// Works in a fixed order: find the messages that will turn read, move the mark, then load those
// messages. With a mark of 10 and a seq of 13 it looks at messages 11 to 13, skipping the reader's
// own and those another member has already read.
ReadChange move_read_mark(Connection& c, const Seat& seat, std::int64_t seq) {
  ReadChange change;
  // A mark never moves back. A reader already at or past seq gets an empty change and nothing is
  // written.
  if (seq <= seat.read_seq) return change;
  // Messages of others that nobody but their sender and this reader had read.
  auto& unread = c.prepare(R"sql(
SELECT m.seq, m.sender_seq FROM messages m
WHERE m.chat_seq = ? AND m.seq > ? AND m.seq <= ? AND m.sender_seq <> ?
  AND NOT EXISTS(SELECT 1 FROM members r
                 WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.user_seq <> ?
                   AND r.read_seq >= m.seq)
ORDER BY m.seq DESC)sql");
  unread.bind(1, seat.chat_seq);
  unread.bind(2, seat.read_seq);
  unread.bind(3, seq);
  // The reader is bound twice: here to leave out the reader's own messages, and next to leave the
  // reader's seat out of the search for earlier readers.
  unread.bind(4, seat.user_seq);
  unread.bind(5, seat.user_seq);
  std::map<std::int64_t, int> per_sender;
  std::vector<std::int64_t> turned;
  while (unread.executeStep()) {
    // Rows come newest first, so the limit keeps each sender's latest messages. Of 35 messages
    // from one sender the 5 oldest are not reported, though the mark passes them as well.
    if (++per_sender[unread.getColumn(1).getInt64()] <= READ_UPDATE_LIMIT) turned.push_back(unread.getColumn(0).getInt64());
  }
  unread.tryReset();
  // Has to come before the messages are loaded: message_by_seq() works out is_read from the stored
  // marks and would still report them unread.
  advance_read_mark(c, seat, seq);
  // The list was gathered newest first; walking it backwards reports the messages oldest first,
  // across all senders.
  for (auto it = turned.rbegin(); it != turned.rend(); ++it) change.turned_read.push_back(message_by_seq(c, *it));
  return change;
}

// The sender's seat in the chat and the chat's activity mark, with everyone to
// tell, in one read; no seat when the sender is not a member.
struct Audience {
  // Empty when the chat is unknown or the sender has no seat in it; post_message() answers
  // NotFound for both.
  std::optional<Seat> sender;
  std::int64_t activity = 0;
  std::vector<std::string> member_ids;
};

// One row comes back per member, so the loop collects every id, the sender's included, and picks
// out the sender's seat on the way. An unknown chat gives no rows and leaves the result empty.
Audience audience(Connection& c, std::string_view chat_id, std::string_view sender_id) {
  auto& seats = c.prepare(R"sql(
SELECT me.user_seq, me.read_seq, u.id, c.seq, c.activity
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = ?)sql");
  bind_text(seats, 1, chat_id);
  Audience found;
  while (seats.executeStep()) {
    std::string id = seats.getColumn(2).getString();
    if (id == sender_id) {
      // Seat's fields are in the order chat, user, read mark, while the query's columns are not,
      // hence 3, 0, 1.
      found.sender = Seat{seats.getColumn(3).getInt64(), seats.getColumn(0).getInt64(), seats.getColumn(1).getInt64()};
      found.activity = seats.getColumn(4).getInt64();
    }
    found.member_ids.push_back(std::move(id));
  }
  seats.tryReset();
  return found;
}

std::int64_t insert_message(Connection& c, const Seat& seat, const Message& message) {
  auto& insert = c.prepare("INSERT INTO messages(id, chat_seq, sender_seq, text, created_at) VALUES(?, ?, ?, ?, ?)");
  bind_text(insert, 1, message.id);
  insert.bind(2, seat.chat_seq);
  insert.bind(3, seat.user_seq);
  bind_text(insert, 4, message.text);
  bind_text(insert, 5, message.created_at);
  insert.exec();
  // messages.seq is the table's INTEGER PRIMARY KEY and so the same as its rowid. It is read
  // before another insert on this connection can replace it.
  std::int64_t seq = c.db().getLastInsertRowid();
  // Keeps the chat's activity at its newest message. post_message() relies on this to tell whether
  // the sender has anything left to read.
  auto& touch = c.prepare("UPDATE chats SET activity = ? WHERE seq = ?");
  touch.bind(1, seq);
  touch.bind(2, seat.chat_seq);
  touch.exec();
  return seq;
}

}  // namespace

// The seq must belong to a stored message; callers here pass one they found or wrote in the same
// transaction. is_read reflects the marks at the time of the call.
Message message_by_seq(Connection& c, std::int64_t seq) {
  auto& q = c.prepare(std::string(MESSAGE_SELECT) + " WHERE m.seq = ?");
  q.bind(1, seq);
  q.executeStep();
  Message m = read_message(q);
  q.tryReset();
  return m;
}

// Pages backwards through a chat. With messages 1 to 50 and a limit of 20, the first call gives 31
// to 50, and naming message 31 as `before` gives 11 to 30. Read access lets the membership check,
// the lookup of `before` and the page see the same state.
Result<std::vector<Message>> SqliteMessages::history(const HistoryQuery& query) {
  return run<std::vector<Message>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<Message>> {
    auto seat = membership(c, query.chat_id, query.viewer_id);
    if (!seat) return seat.error();
    // Above any seq in the table, so without `before` the page starts at the newest message.
    std::int64_t before_seq = INT64_MAX;
    if (query.before) {
      auto& b = c.prepare("SELECT seq FROM messages WHERE id = ? AND chat_seq = ?");
      bind_text(b, 1, *query.before);
      // Matching the chat too keeps a message id from another chat from serving as a position in
      // this one.
      b.bind(2, seat->chat_seq);
      if (!b.executeStep()) return fail(Fault::Invalid, "before names no message of this chat");
      before_seq = b.getColumn(0).getInt64();
    }
    auto& q = c.prepare(std::string(MESSAGE_SELECT) + " WHERE m.chat_seq = ? AND m.seq < ? ORDER BY m.seq DESC LIMIT ?");
    q.bind(1, seat->chat_seq);
    q.bind(2, before_seq);
    q.bind(3, query.limit);
    std::vector<Message> page;
    while (q.executeStep()) page.push_back(read_message(q));
    // The query sorts newest first so that LIMIT keeps the messages nearest to `before`; callers
    // get them oldest first.
    std::reverse(page.begin(), page.end());
    return page;
  });
}

// Posting also counts as reading: the sender's mark moves to the new message, and messages of
// others that this turns read come back in `read`. A failure returned from the body rolls back the
// insert and the mark together.
Result<PostedMessage> SqliteMessages::post_message(std::string_view chat_id, std::string_view sender_id,
                                                   std::string_view text, std::string_view created_at) {
  return run<PostedMessage>(scope_, Access::Write, [&](Connection& c) -> Result<PostedMessage> {
    // Must run before the insert, which raises the chat's activity to the new seq. With a mark of
    // 40 and an activity of 40 only the mark is updated; with a mark of 37 the messages after it
    // are searched.
    Audience found = audience(c, chat_id, sender_id);
    if (!found.sender) return fail(Fault::NotFound, "no such chat");
    PostedMessage posted;
    posted.change.member_ids = std::move(found.member_ids);
    // The row as stored, without reading it back: AUTOINCREMENT gives a seq
    // above every read mark, so nobody has read it yet.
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

Result<ReadChange> SqliteMessages::mark_read(std::string_view chat_id, std::string_view reader_id) {
  return run<ReadChange>(scope_, Access::Write, [&](Connection& c) -> Result<ReadChange> {
    auto seat = membership(c, chat_id, reader_id);
    if (!seat) return seat.error();
    // An empty chat gives 0, which is never above the reader's mark, so move_read_mark() returns
    // without writing.
    auto& newest = c.prepare("SELECT coalesce(max(seq), 0) FROM messages WHERE chat_seq = ?");
    newest.bind(1, seat->chat_seq);
    newest.executeStep();
    std::int64_t seq = newest.getColumn(0).getInt64();
    newest.tryReset();
    return move_read_mark(c, *seat, seq);
  });
}

Result<MessageChange> SqliteMessages::edit_message(std::string_view message_id, std::string_view editor_id,
                                                   std::string_view text, std::string_view edited_at) {
  return run<MessageChange>(scope_, Access::Write, [&](Connection& c) -> Result<MessageChange> {
    auto target = own_message(c, message_id, editor_id);
    if (!target) return target.error();
    // Deleting blanks the text, and this check keeps an edit from putting text back into a deleted
    // message.
    if (target->deleted) return fail(Fault::Invalid, "the message was deleted");
    auto& q = c.prepare("UPDATE messages SET text = ?, edited_at = ? WHERE seq = ?");
    bind_text(q, 1, text);
    bind_text(q, 2, edited_at);
    q.bind(3, target->seq);
    q.exec();
    // Read back after the update, so the answer carries the new text and edit time along with the
    // current read state.
    return MessageChange{message_by_seq(c, target->seq), member_ids(c, target->chat_seq)};
  });
}

// Keeps the row and its seq, so the message still has its place in the history and can still serve
// as `before`.
Result<MessageChange> SqliteMessages::delete_message(std::string_view message_id, std::string_view editor_id,
                                                     std::string_view deleted_at) {
  return run<MessageChange>(scope_, Access::Write, [&](Connection& c) -> Result<MessageChange> {
    auto target = own_message(c, message_id, editor_id);
    if (!target) return target.error();
    // Deleting twice succeeds: the second call changes nothing, keeps the first deletion time and
    // returns the message as it stands.
    if (!target->deleted) {
      auto& q = c.prepare("UPDATE messages SET text = '', deleted_at = ? WHERE seq = ?");
      bind_text(q, 1, deleted_at);
      q.bind(2, target->seq);
      q.exec();
    }
    return MessageChange{message_by_seq(c, target->seq), member_ids(c, target->chat_seq)};
  });
}

}  // namespace kc::server::sqlite
