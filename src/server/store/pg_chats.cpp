// Chats and their members on PostgreSQL.
#include <algorithm>
#include <optional>
#include <set>

#include "server/store/ids.hpp"
#include "server/store/pg_records.hpp"

namespace kc::server::pg {
namespace {

Result<std::int64_t> user_seq(Connection& c, std::string_view username) {
  Rows rows = run(c, "SELECT seq FROM users WHERE username = $1", {username});
  if (rows.empty()) return fail(Fault::NotFound, "unknown user " + std::string(username));
  return rows.number(0, 0);
}

std::int64_t insert_chat(Connection& c, const Chat& chat, const std::optional<std::string>& direct_key) {
  Rows inserted = run(c,
                      std::string("INSERT INTO chats(id, type, title, direct_key, activity, created_at) "
                                  "VALUES($1, $2, $3, $4, (SELECT coalesce(max(seq), 0) FROM messages), ") +
                          NOW_TEXT + ") RETURNING seq",
                      {chat.id, chat.type, chat.title, direct_key});
  return inserted.number(0, 0);
}

void add_member(Connection& c, std::int64_t chat_seq, std::int64_t user, const char* role, std::int64_t position) {
  run(c, "INSERT INTO members(chat_seq, user_seq, role, position) VALUES($1::bigint, $2::bigint, $3, $4::integer)",
      {chat_seq, user, role, position});
}

// One row of a user's chat list, before its members and last message are read.
struct ChatRow {
  std::int64_t chat_seq;
  ChatSummary summary;
  std::optional<std::int64_t> last_seq;
};

std::vector<ChatRow> chat_rows(Connection& c, std::string_view user_id) {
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
  Rows rows = run(c, R"sql(
SELECT me.chat_seq, u.id, u.username, u.first_name, u.last_name, me.role
FROM users viewer JOIN members mine ON mine.user_seq = viewer.seq
  JOIN members me ON me.chat_seq = mine.chat_seq JOIN users u ON u.seq = me.user_seq
WHERE viewer.id = $1
ORDER BY me.chat_seq, me.position)sql",
                  {user_id});
  std::map<std::int64_t, std::vector<Member>> members;
  for (int i = 0; i < rows.size(); ++i) {
    members[rows.number(i, 0)].push_back(Member{read_user(rows, i, 1), rows.text(i, 5)});
  }
  return members;
}

}  // namespace

Result<Seat> membership(Connection& c, std::string_view chat_id, std::string_view user_id) {
  Rows rows = run(c, R"sql(
SELECT me.chat_seq, me.user_seq, me.read_seq
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = $1 AND u.id = $2)sql",
                  {chat_id, user_id});
  if (rows.empty()) return fail(Fault::NotFound, "no such chat");
  return Seat{rows.number(0, 0), rows.number(0, 1), rows.number(0, 2)};
}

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
    const std::string key = std::to_string(std::min(*a, *b)) + ":" + std::to_string(std::max(*a, *b));
    const std::string exists = "a direct chat of " + std::string(username_a) + " and " + std::string(username_b) +
                               " already exists";
    if (!run(c, "SELECT 1 FROM chats WHERE direct_key = $1", {key}).empty()) return fail(Fault::Exists, exists);
    Chat chat{random_uuid(), "direct", std::nullopt};
    // Another instance adding the same pair at once: the unique key lets one through.
    std::int64_t chat_seq = 0;
    try {
      chat_seq = insert_chat(c, chat, key);
    } catch (const StatementFailed& e) {
      if (e.failure.fault == Fault::Exists) return fail(Fault::Exists, exists);
      throw;
    }
    add_member(c, chat_seq, *a, "member", 0);
    add_member(c, chat_seq, *b, "member", 1);
    return chat;
  });
}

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
      add_member(c, chat_seq, seqs[i], i == 0 ? "owner" : "member", static_cast<std::int64_t>(i));
    }
    return chat;
  });
}

Result<std::vector<ChatSummary>> PgChats::chats_of(std::string_view user_id) {
  return in_scope<std::vector<ChatSummary>>(
      scope_, Access::Read, [&](Connection& c) -> Result<std::vector<ChatSummary>> {
        std::vector<ChatRow> rows = chat_rows(c, user_id);
        if (rows.empty()) return std::vector<ChatSummary>{};
        std::map<std::int64_t, std::vector<Member>> members = members_of_chats(c, user_id);
        std::vector<std::int64_t> last_seqs;
        for (const ChatRow& row : rows) {
          if (row.last_seq) last_seqs.push_back(*row.last_seq);
        }
        std::map<std::int64_t, Message> last = messages_by_seq(c, last_seqs);
        std::vector<ChatSummary> result;
        for (ChatRow& row : rows) {
          row.summary.members = std::move(members[row.chat_seq]);
          if (row.summary.chat.type == "direct") {
            for (const auto& member : row.summary.members) {
              if (member.user.id != user_id) row.summary.peer = member.user;
            }
          }
          if (row.last_seq) row.summary.last_message = last.at(*row.last_seq);
          result.push_back(std::move(row.summary));
        }
        return result;
      });
}

Result<std::vector<Member>> PgChats::members(std::string_view chat_id, std::string_view viewer_id) {
  return in_scope<std::vector<Member>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<Member>> {
    auto seat = membership(c, chat_id, viewer_id);
    if (!seat) return seat.error();
    return members_of(c, seat->chat_seq);
  });
}

}  // namespace kc::server::pg
