// Chats and their members on SQLite.
#include <algorithm>
#include <optional>
#include <set>

#include "server/store/ids.hpp"
#include "server/store/sqlite_records.hpp"

namespace kc::server::sqlite {
namespace {

// Creates, lists and changes chats and their members in SQLite, each public method running its
// body in one scope. Ids and usernames from callers are first resolved to internal seq numbers by
// user_seq, group_seq or membership, and the later statements work on those. Changes to an
// existing chat go through group_seq and so reach groups only, while members checks the viewer's
// own seat first. Statements come from the connection's cache, one for each SQL text, so preparing
// the same text again resets the earlier use; results are copied out before that happens.
Result<std::int64_t> user_seq(Connection& c, std::string_view username) {
  auto& q = c.prepare("SELECT seq FROM users WHERE username = ?");
  bind_text(q, 1, username);
  if (!q.executeStep()) return fail(Fault::NotFound, "unknown user " + std::string(username));
  return q.getColumn(0).getInt64();
}

// Returns the new row's seq, read right after the insert because the member inserts that follow
// change the connection's last rowid. Activity starts at the highest message seq in the whole
// database, or 0 without messages: if that is 41, the new chat gets 41 and is listed above chats
// with lower activity.
std::int64_t insert_chat(Connection& c, const Chat& chat, const std::optional<std::string>& direct_key) {
  auto& q = c.prepare(
      "INSERT INTO chats(id, type, title, direct_key, activity, created_at) "
      "VALUES(?, ?, ?, ?, (SELECT coalesce(max(seq), 0) FROM messages), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
  bind_text(q, 1, chat.id);
  bind_text(q, 2, chat.type);
  // A parameter left unbound is NULL, since prepare clears earlier bindings; that is how a direct
  // chat gets no title and a group no direct_key.
  if (chat.title) bind_text(q, 3, *chat.title);
  if (direct_key) bind_text(q, 4, *direct_key);
  q.exec();
  return c.db().getLastInsertRowid();
}

void insert_member(Connection& c, std::int64_t chat_seq, std::int64_t user, const char* role, std::int64_t position) {
  auto& q = c.prepare("INSERT INTO members(chat_seq, user_seq, role, position) VALUES(?, ?, ?, ?)");
  q.bind(1, chat_seq);
  q.bind(2, user);
  q.bind(3, role);
  q.bind(4, position);
  q.exec();
}

// A group the operator changes: NotFound for an unknown chat, Invalid for a direct one.
Result<std::int64_t> group_seq(Connection& c, std::string_view chat_id) {
  auto& q = c.prepare("SELECT seq, type FROM chats WHERE id = ?");
  bind_text(q, 1, chat_id);
  if (!q.executeStep()) return fail(Fault::NotFound, "unknown chat " + std::string(chat_id));
  if (q.getColumn(1).getString() != "group") {
    return fail(Fault::Invalid, "chat " + std::string(chat_id) + " is a direct chat; only groups change");
  }
  return q.getColumn(0).getInt64();
}

// One row of a user's chat list, before its members and last message are read.
struct ChatRow {
  // Kept beside the summary, which carries only the public id, because members_of needs the
  // internal key.
  std::int64_t chat_seq;
  ChatSummary summary;
  // Nothing while the chat has no messages.
  std::optional<std::int64_t> last_seq;
};

// Reads the whole list before returning, so the caller can run further queries for each row.
// Unread counts messages past the user's read mark that others sent and that are not deleted,
// while last_seq takes deleted ones and the user's own too. With the mark at 10, an own message
// 11, another's 12 and another's deleted 13, unread is 1 and last_seq 13. An unknown user gives an
// empty list, not an error.
std::vector<ChatRow> chat_rows(Connection& c, std::string_view user_id) {
  auto& q = c.prepare(R"sql(
SELECT c.seq, c.id, c.type, c.title,
  (SELECT count(*) FROM messages m
   WHERE m.chat_seq = c.seq AND m.seq > me.read_seq AND m.sender_seq <> me.user_seq AND m.deleted_at IS NULL),
  (SELECT max(m.seq) FROM messages m WHERE m.chat_seq = c.seq)
FROM users u JOIN members me ON me.user_seq = u.seq JOIN chats c ON c.seq = me.chat_seq
WHERE u.id = ?
ORDER BY c.activity DESC, c.seq DESC)sql");
  bind_text(q, 1, user_id);
  std::vector<ChatRow> rows;
  while (q.executeStep()) {
    ChatRow row;
    row.chat_seq = q.getColumn(0).getInt64();
    row.summary.chat = Chat{q.getColumn(1).getString(), q.getColumn(2).getString(), optional_text(q.getColumn(3))};
    row.summary.unread_count = q.getColumn(4).getInt64();
    // max() over no messages is NULL, which getInt64 would turn into 0, so it is tested first.
    if (!q.getColumn(5).isNull()) row.last_seq = q.getColumn(5).getInt64();
    rows.push_back(std::move(row));
  }
  q.tryReset();
  return rows;
}

}  // namespace

// An unknown chat and a chat the user does not belong to give the same NotFound, so an outsider
// cannot learn that a chat exists. On success the Seat carries both internal keys and the read
// mark.
Result<Seat> membership(Connection& c, std::string_view chat_id, std::string_view user_id) {
  auto& q = c.prepare(R"sql(
SELECT me.chat_seq, me.user_seq, me.read_seq
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = ? AND u.id = ?)sql");
  bind_text(q, 1, chat_id);
  bind_text(q, 2, user_id);
  if (!q.executeStep()) return fail(Fault::NotFound, "no such chat");
  return Seat{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
}

// Members come in position order, the order in which they were added. An unknown chat_seq gives an
// empty list.
std::vector<Member> members_of(Connection& c, std::int64_t chat_seq) {
  auto& q = c.prepare(R"sql(
SELECT u.id, u.username, u.first_name, u.last_name, me.role
FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = ? ORDER BY me.position)sql");
  q.bind(1, chat_seq);
  std::vector<Member> list;
  while (q.executeStep()) list.push_back(Member{read_user(q, 0), q.getColumn(4).getString()});
  q.tryReset();
  return list;
}

Result<Chat> SqliteChats::add_direct_chat(std::string_view username_a, std::string_view username_b) {
  return run<Chat>(scope_, Access::Write, [&](Connection& c) -> Result<Chat> {
    if (username_a == username_b) return fail(Fault::Invalid, "a direct chat needs two different users");
    auto a = user_seq(c, username_a);
    if (!a) return a.error();
    auto b = user_seq(c, username_b);
    if (!b) return b.error();
    // The smaller seq goes first, so the pair has one key whichever way round it is named: users 7
    // and 3 give "3:7", as do 3 and 7.
    std::string key = std::to_string(std::min(*a, *b)) + ":" + std::to_string(std::max(*a, *b));
    auto& exists = c.prepare("SELECT 1 FROM chats WHERE direct_key = ?");
    bind_text(exists, 1, key);
    if (exists.executeStep()) {
      return fail(Fault::Exists, "a direct chat of " + std::string(username_a) + " and " + std::string(username_b) +
                                     " already exists");
    }
    Chat chat{random_uuid(), "direct", std::nullopt};
    std::int64_t chat_seq = insert_chat(c, chat, key);
    // Neither side of a direct chat is an owner; the positions only keep the order of the
    // arguments.
    insert_member(c, chat_seq, *a, "member", 0);
    insert_member(c, chat_seq, *b, "member", 1);
    return chat;
  });
}

Result<Chat> SqliteChats::add_group_chat(std::string_view title, const std::vector<std::string>& usernames) {
  return run<Chat>(scope_, Access::Write, [&](Connection& c) -> Result<Chat> {
    if (usernames.empty()) return fail(Fault::Invalid, "a group needs at least one member");
    std::vector<std::int64_t> seqs;
    std::set<std::string> seen;
    for (const auto& name : usernames) {
      // Repeats are caught by name before the lookup. All names are checked before insert_chat
      // runs, so a bad one ends the call with nothing written.
      if (!seen.insert(name).second) return fail(Fault::Invalid, "user " + name + " is named twice");
      auto seq = user_seq(c, name);
      if (!seq) return seq.error();
      seqs.push_back(*seq);
    }
    Chat chat{random_uuid(), "group", std::string(title)};
    std::int64_t chat_seq = insert_chat(c, chat, std::nullopt);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // The first name given becomes the owner, and the index becomes the position: for three
      // names, the owner at 0 and members at 1 and 2.
      insert_member(c, chat_seq, seqs[i], i == 0 ? "owner" : "member", static_cast<std::int64_t>(i));
    }
    return chat;
  });
}

Result<std::vector<ChatSummary>> SqliteChats::chats_of(std::string_view user_id) {
  return run<std::vector<ChatSummary>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<ChatSummary>> {
    std::vector<ChatSummary> result;
    for (auto& row : chat_rows(c, user_id)) {
      row.summary.members = members_of(c, row.chat_seq);
      if (row.summary.chat.type == "direct") {
        for (const auto& member : row.summary.members) {
          // The peer is whichever member is not the user asking; for groups it stays empty.
          if (member.user.id != user_id) row.summary.peer = member.user;
        }
      }
      // Without messages, last_message stays empty.
      if (row.last_seq) row.summary.last_message = message_by_seq(c, *row.last_seq);
      result.push_back(std::move(row.summary));
    }
    return result;
  });
}

Result<std::vector<Member>> SqliteChats::members(std::string_view chat_id, std::string_view viewer_id) {
  return run<std::vector<Member>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<Member>> {
    // Only a member may see the list; anyone else gets the NotFound of membership.
    auto seat = membership(c, chat_id, viewer_id);
    if (!seat) return seat.error();
    return members_of(c, seat->chat_seq);
  });
}

Result<std::vector<ChatEntry>> SqliteChats::list_chats() {
  return run<std::vector<ChatEntry>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<ChatEntry>> {
    // The left joins keep a chat without members, as one row with a NULL username. Ordering by
    // chat id puts a chat's rows next to each other, so comparing with the last entry is enough to
    // tell where a new chat begins.
    auto& q = c.prepare(R"sql(
SELECT c.id, c.type, c.title, u.username
FROM chats c LEFT JOIN members me ON me.chat_seq = c.seq LEFT JOIN users u ON u.seq = me.user_seq
ORDER BY c.id, me.position)sql");
    std::vector<ChatEntry> list;
    while (q.executeStep()) {
      std::string id = q.getColumn(0).getString();
      if (list.empty() || list.back().chat.id != id) {
        list.push_back(ChatEntry{Chat{std::move(id), q.getColumn(1).getString(), optional_text(q.getColumn(2))}, {}});
      }
      if (!q.getColumn(3).isNull()) list.back().member_names.push_back(q.getColumn(3).getString());
    }
    return list;
  });
}

Status SqliteChats::add_member(std::string_view chat_id, std::string_view username) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    auto user = user_seq(c, username);
    if (!user) return user.error();
    auto& q = c.prepare("SELECT 1 FROM members WHERE chat_seq = ? AND user_seq = ?");
    q.bind(1, *chat);
    q.bind(2, *user);
    if (q.executeStep()) {
      return fail(Fault::Exists, std::string(username) + " is a member of chat " + std::string(chat_id) + " already");
    }
    q.tryReset();
    // One past the highest position, not the member count: with 0 and 2 left after a removal the
    // next is 3, where the count would give 2 again. Without members, -1 + 1 gives 0.
    auto& last = c.prepare("SELECT coalesce(max(position), -1) + 1 FROM members WHERE chat_seq = ?");
    last.bind(1, *chat);
    last.executeStep();
    const std::int64_t position = last.getColumn(0).getInt64();
    last.tryReset();
    // The read mark starts at nothing: the history before counts as unread for
    // the new member, and no sender sees a message turn read that nobody read.
    insert_member(c, *chat, *user, "member", position);
    return Status{};
  });
}

Status SqliteChats::remove_member(std::string_view chat_id, std::string_view username) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    auto user = user_seq(c, username);
    if (!user) return user.error();
    const std::string who = std::string(username), where = "chat " + std::string(chat_id);
    // ?1 appears twice but is bound once. The role and the size of the group come back in one row,
    // and no row means the user is not a member.
    auto& q = c.prepare(
        "SELECT role, (SELECT count(*) FROM members WHERE chat_seq = ?1) FROM members "
        "WHERE chat_seq = ?1 AND user_seq = ?2");
    q.bind(1, *chat);
    q.bind(2, *user);
    if (!q.executeStep()) return fail(Fault::NotFound, who + " is not a member of " + where);
    // Tested before the size, so an owner who is alone in the group is told about owning it. The
    // size test below matters for a group whose last member is not its owner.
    if (q.getColumn(0).getString() == "owner") return fail(Fault::Forbidden, who + " owns " + where + " and stays in it");
    if (q.getColumn(1).getInt64() <= 1) return fail(Fault::Forbidden, who + " is the last member of " + where);
    q.tryReset();
    // The remaining members keep their positions; the gap does no harm, as positions are only
    // sorted by and add_member counts on from the highest.
    auto& remove = c.prepare("DELETE FROM members WHERE chat_seq = ? AND user_seq = ?");
    remove.bind(1, *chat);
    remove.bind(2, *user);
    remove.exec();
    return Status{};
  });
}

Status SqliteChats::rename_chat(std::string_view chat_id, std::string_view title) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    // group_seq has already refused unknown and direct chats, so the seq names an existing group
    // and the number of changed rows needs no check.
    auto& q = c.prepare("UPDATE chats SET title = ? WHERE seq = ?");
    bind_text(q, 1, title);
    q.bind(2, *chat);
    q.exec();
    return Status{};
  });
}

}  // namespace kc::server::sqlite
