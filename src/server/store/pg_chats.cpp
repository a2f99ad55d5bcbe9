// Chats and their members on PostgreSQL.
#include <algorithm>
#include <optional>
#include <set>

#include "server/store/ids.hpp"
#include "server/store/pg_records.hpp"

namespace kc::server::pg {
namespace {

// Resolves a username to the internal number that members rows refer to; the name must match
// exactly as the database compares it.
Result<std::int64_t> user_seq(Connection& c, std::string_view username) {
  Rows rows = run(c, "SELECT seq FROM users WHERE username = $1", {username});
  if (rows.empty()) return fail(Fault::NotFound, "unknown user " + std::string(username));
  return rows.number(0, 0);
}

// A new chat starts with the highest message seq of all chats as its activity, or 0 while there
// are no messages. With 120 as the newest message it gets 120, so chat_rows puts it near the top
// rather than below every chat with messages. Returns the generated seq, which insert_member
// needs.
std::int64_t insert_chat(Connection& c, const Chat& chat, const std::optional<std::string>& direct_key) {
  Rows inserted = run(c,
                      std::string("INSERT INTO chats(id, type, title, direct_key, activity, created_at) "
                                  "VALUES($1, $2, $3, $4, (SELECT coalesce(max(seq), 0) FROM messages), ") +
                          NOW_TEXT + ") RETURNING seq",
                      {chat.id, chat.type, chat.title, direct_key});
  return inserted.number(0, 0);
}

// Leaves out read_seq, so the column's default applies to a new member. The position decides the
// order in which members are listed.
void insert_member(Connection& c, std::int64_t chat_seq, std::int64_t user, const char* role, std::int64_t position) {
  run(c, "INSERT INTO members(chat_seq, user_seq, role, position) VALUES($1::bigint, $2::bigint, $3, $4::integer)",
      {chat_seq, user, role, position});
}

// A group the operator changes, locked until the transaction ends: NotFound for
// an unknown chat, Invalid for a direct one.
Result<std::int64_t> group_seq(Connection& c, std::string_view chat_id) {
  // The row lock makes changes to the same group wait for each other. So the highest position and
  // the member count that add_member and remove_member read afterwards cannot be changed by
  // another of these calls before the transaction ends.
  Rows rows = run(c, "SELECT seq, type FROM chats WHERE id = $1 FOR UPDATE", {chat_id});
  if (rows.empty()) return fail(Fault::NotFound, "unknown chat " + std::string(chat_id));
  if (rows.text(0, 1) != "group") {
    return fail(Fault::Invalid, "chat " + std::string(chat_id) + " is a direct chat; only groups change");
  }
  return rows.number(0, 0);
}

// One row of a user's chat list, before its members and last message are read.
struct ChatRow {
  std::int64_t chat_seq;
  ChatSummary summary;
  // Empty for a chat without messages, which then gets no last_message.
  std::optional<std::int64_t> last_seq;
};

std::vector<ChatRow> chat_rows(Connection& c, std::string_view user_id) {
  // Unread are messages past the user's read mark, sent by others and not deleted. With a read
  // mark of 10, own message 11, deleted message 12 and message 13 from someone else, the count is
  // 1. The last message is simply the highest seq, so it may be a deleted one. On equal activity
  // the newer chat comes first.
  Rows rows = run(c, R"sql(
SELECT c.seq, c.id, c.type, c.title,
  (SELECT count(*) FROM messages m
   WHERE m.chat_seq = c.seq AND m.seq > me.read_seq AND m.sender_seq <> me.user_seq AND m.deleted_at IS NULL),
  (SELECT max(m.seq) FROM messages m WHERE m.chat_seq = c.seq)
FROM users u JOIN members me ON me.user_seq = u.seq JOIN chats c ON c.seq = me.chat_seq
WHERE u.id = $1
ORDER BY c.activity DESC, c.seq DESC)sql",
                  {user_id});
  std::vector<ChatRow> list;
  for (int i = 0; i < rows.size(); ++i) {
    ChatRow row;
    row.chat_seq = rows.number(i, 0);
    row.summary.chat = Chat{rows.text(i, 1), rows.text(i, 2), rows.optional_text(i, 3)};
    row.summary.unread_count = rows.number(i, 4);
    if (!rows.null(i, 5)) row.last_seq = rows.number(i, 5);
    list.push_back(std::move(row));
  }
  return list;
}

// The members of every chat of the user in one query, by chat seq.
std::map<std::int64_t, std::vector<Member>> members_of_chats(Connection& c, std::string_view user_id) {
  // The members table is joined twice: "mine" finds the chats the viewer sits in, "me" everyone in
  // those chats, the viewer included.
  Rows rows = run(c, R"sql(
SELECT me.chat_seq, u.id, u.username, u.first_name, u.last_name, me.role
FROM users viewer JOIN members mine ON mine.user_seq = viewer.seq
  JOIN members me ON me.chat_seq = mine.chat_seq JOIN users u ON u.seq = me.user_seq
WHERE viewer.id = $1
ORDER BY me.chat_seq, me.position)sql",
                  {user_id});
  std::map<std::int64_t, std::vector<Member>> members;
  for (int i = 0; i < rows.size(); ++i) {
    // The query sorts by position within a chat, so appending keeps each list in member order. The
    // user's fields start at column 1, after the chat seq.
    members[rows.number(i, 0)].push_back(Member{read_user(rows, i, 1), rows.text(i, 5)});
  }
  return members;
}

}  // namespace

// Turns the public ids into internal numbers and checks membership in the same query. An unknown
// chat, an unknown user and a user outside the chat all get the same NotFound, so the answer does
// not tell an outsider whether the chat exists.
Result<Seat> membership(Connection& c, std::string_view chat_id, std::string_view user_id) {
  Rows rows = run(c, R"sql(
SELECT me.chat_seq, me.user_seq, me.read_seq
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = $1 AND u.id = $2)sql",
                  {chat_id, user_id});
  if (rows.empty()) return fail(Fault::NotFound, "no such chat");
  return Seat{rows.number(0, 0), rows.number(0, 1), rows.number(0, 2)};
}

// Does not check who is asking: a caller acting for a viewer goes through membership() first, as
// PgChats::members does.
std::vector<Member> members_of(Connection& c, std::int64_t chat_seq) {
  Rows rows = run(c, R"sql(
SELECT u.id, u.username, u.first_name, u.last_name, me.role
FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = $1::bigint ORDER BY me.position)sql",
                  {chat_seq});
  std::vector<Member> list;
  for (int i = 0; i < rows.size(); ++i) list.push_back(Member{read_user(rows, i, 0), rows.text(i, 4)});
  return list;
}

Result<Chat> PgChats::add_direct_chat(std::string_view username_a, std::string_view username_b) {
  return in_scope<Chat>(scope_, Access::Write, [&](Connection& c) -> Result<Chat> {
    if (username_a == username_b) return fail(Fault::Invalid, "a direct chat needs two different users");
    auto a = user_seq(c, username_a);
    if (!a) return a.error();
    auto b = user_seq(c, username_b);
    if (!b) return b.error();
    // The smaller number goes first, so the pair has one key whichever way it is named: users 7
    // and 3 give "3:7" both times.
    const std::string key = std::to_string(std::min(*a, *b)) + ":" + std::to_string(std::max(*a, *b));
    const std::string exists = "a direct chat of " + std::string(username_a) + " and " + std::string(username_b) +
                               " already exists";
    // Catches the usual duplicate before anything is inserted; the unique key below is needed only
    // for a race between this query and the insert.
    if (!run(c, "SELECT 1 FROM chats WHERE direct_key = $1", {key}).empty()) return fail(Fault::Exists, exists);
    Chat chat{random_uuid(), "direct", std::nullopt};
    // Another instance adding the same pair at once: the unique key lets one through.
    std::int64_t chat_seq = 0;
    try {
      chat_seq = insert_chat(c, chat, key);
    } catch (const StatementFailed& e) {
      // Only the duplicate becomes an ordinary answer, worded as above; other failures go on to
      // the caller. After a failed statement PostgreSQL refuses further ones in the transaction,
      // so nothing more is run here.
      if (e.failure.fault == Fault::Exists) return fail(Fault::Exists, exists);
      throw;
    }
    // Neither side owns a direct chat; the positions only keep the order in which the two were
    // named.
    insert_member(c, chat_seq, *a, "member", 0);
    insert_member(c, chat_seq, *b, "member", 1);
    return chat;
  });
}

// All names are checked and resolved before the first insert, so a wrong or repeated name is
// answered with nothing written yet.
Result<Chat> PgChats::add_group_chat(std::string_view title, const std::vector<std::string>& usernames) {
  return in_scope<Chat>(scope_, Access::Write, [&](Connection& c) -> Result<Chat> {
    if (usernames.empty()) return fail(Fault::Invalid, "a group needs at least one member");
    std::vector<std::int64_t> seqs;
    std::set<std::string> seen;
    for (const auto& name : usernames) {
      if (!seen.insert(name).second) return fail(Fault::Invalid, "user " + name + " is named twice");
      auto seq = user_seq(c, name);
      if (!seq) return seq.error();
      seqs.push_back(*seq);
    }
    Chat chat{random_uuid(), "group", std::string(title)};
    std::int64_t chat_seq = insert_chat(c, chat, std::nullopt);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // The first name given becomes the owner, and the index becomes the position: ann, bob, cy
      // are stored as owner at 0 and members at 1 and 2. The order of the argument therefore
      // matters.
      insert_member(c, chat_seq, seqs[i], i == 0 ? "owner" : "member", static_cast<std::int64_t>(i));
    }
    return chat;
  });
}

// Builds the list from three reads, each called once for all chats: the chat rows, their members
// and their last messages. The parts are joined in memory by seq, and the result keeps the order
// of chat_rows.
Result<std::vector<ChatSummary>> PgChats::chats_of(std::string_view user_id) {
  return in_scope<std::vector<ChatSummary>>(
      scope_, Access::Read, [&](Connection& c) -> Result<std::vector<ChatSummary>> {
        std::vector<ChatRow> rows = chat_rows(c, user_id);
        // No rows means a user without chats or an unknown id; both give an empty list, not an
        // error.
        if (rows.empty()) return std::vector<ChatSummary>{};
        std::map<std::int64_t, std::vector<Member>> members = members_of_chats(c, user_id);
        std::vector<std::int64_t> last_seqs;
        for (const ChatRow& row : rows) {
          if (row.last_seq) last_seqs.push_back(*row.last_seq);
        }
        std::map<std::int64_t, Message> last = messages_by_seq(c, last_seqs);
        std::vector<ChatSummary> result;
        for (ChatRow& row : rows) {
          // A chat missing from the map would get an empty member list here, since operator[]
          // creates one.
          row.summary.members = std::move(members[row.chat_seq]);
          if (row.summary.chat.type == "direct") {
            for (const auto& member : row.summary.members) {
              // The peer is the member who is not the viewer; for a group it stays unset.
              if (member.user.id != user_id) row.summary.peer = member.user;
            }
          }
          // at() throws for a missing key, so messages_by_seq must return every seq asked for,
          // those of deleted messages included.
          if (row.last_seq) row.summary.last_message = last.at(*row.last_seq);
          result.push_back(std::move(row.summary));
        }
        return result;
      });
}

Result<std::vector<Member>> PgChats::members(std::string_view chat_id, std::string_view viewer_id) {
  return in_scope<std::vector<Member>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<Member>> {
    // Only a member may see the others; anyone else gets the NotFound of membership().
    auto seat = membership(c, chat_id, viewer_id);
    if (!seat) return seat.error();
    return members_of(c, seat->chat_seq);
  });
}

Result<std::vector<ChatEntry>> PgChats::list_chats() {
  return in_scope<std::vector<ChatEntry>>(scope_, Access::Lookup, [&](Connection& c) -> Result<std::vector<ChatEntry>> {
    // Byte order of the ids, as SQLite compares: the database's collation may differ.
    Rows rows = run(c, R"sql(
SELECT c.id, c.type, c.title, u.username
FROM chats c LEFT JOIN members me ON me.chat_seq = c.seq LEFT JOIN users u ON u.seq = me.user_seq
ORDER BY c.id COLLATE "C", me.position)sql");
    std::vector<ChatEntry> list;
    for (int i = 0; i < rows.size(); ++i) {
      std::string id = rows.text(i, 0);
      // A new entry starts whenever the id changes, which works only because the rows are sorted
      // by chat id. Rows (A, ann), (A, bob), (B, null) give A with two names and B with none.
      if (list.empty() || list.back().chat.id != id) {
        list.push_back(ChatEntry{Chat{std::move(id), rows.text(i, 1), rows.optional_text(i, 2)}, {}});
      }
      if (!rows.null(i, 3)) list.back().member_names.push_back(rows.text(i, 3));
    }
    return list;
  });
}

Status PgChats::add_member(std::string_view chat_id, std::string_view username) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // Comes first because it takes the lock on the chat: the duplicate check and the next position
    // below depend on no other change to the group running meanwhile.
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    auto user = user_seq(c, username);
    if (!user) return user.error();
    if (!run(c, "SELECT 1 FROM members WHERE chat_seq = $1::bigint AND user_seq = $2::bigint", {*chat, *user})
             .empty()) {
      return fail(Fault::Exists, std::string(username) + " is a member of chat " + std::string(chat_id) + " already");
    }
    // One past the highest position, not the member count, because removals leave gaps: positions
    // 0, 1 and 3 give 4, while the count would give 3, which is taken. Without any members, -1 + 1
    // gives 0.
    const std::int64_t position =
        run(c, "SELECT coalesce(max(position), -1) + 1 FROM members WHERE chat_seq = $1::bigint", {*chat})
            .number(0, 0);
    // The read mark starts at nothing: the history before counts as unread for
    // the new member, and no sender sees a message turn read that nobody read.
    insert_member(c, *chat, *user, "member", position);
    return Status{};
  });
}

Status PgChats::remove_member(std::string_view chat_id, std::string_view username) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    auto user = user_seq(c, username);
    if (!user) return user.error();
    const std::string who = std::string(username), where = "chat " + std::string(chat_id);
    // Reads the user's role and the size of the whole group in one row; the inner count ignores
    // the user. No row at all means the user is not in the chat.
    Rows seat = run(c,
                    "SELECT role, (SELECT count(*) FROM members WHERE chat_seq = $1::bigint) FROM members "
                    "WHERE chat_seq = $1::bigint AND user_seq = $2::bigint",
                    {*chat, *user});
    if (seat.empty()) return fail(Fault::NotFound, who + " is not a member of " + where);
    // Tested before the count, so an owner alone in a group is told about owning it, not about
    // being last.
    if (seat.text(0, 0) == "owner") return fail(Fault::Forbidden, who + " owns " + where + " and stays in it");
    // A group never loses its last member here: with two members the count is 2 and one may go,
    // with one it is refused.
    if (seat.number(0, 1) <= 1) return fail(Fault::Forbidden, who + " is the last member of " + where);
    // The read mark lives in this row and goes with it, so a user added again starts afresh, at a
    // new position.
    run(c, "DELETE FROM members WHERE chat_seq = $1::bigint AND user_seq = $2::bigint", {*chat, *user});
    return Status{};
  });
}

Status PgChats::rename_chat(std::string_view chat_id, std::string_view title) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // Refuses direct chats, which are created without a title. The new title is stored as given,
    // with no check here for an empty one.
    auto chat = group_seq(c, chat_id);
    if (!chat) return chat.error();
    run(c, "UPDATE chats SET title = $1 WHERE seq = $2::bigint", {title, *chat});
    return Status{};
  });
}

}  // namespace kc::server::pg
