#include "server/store/sqlite_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace kc::server {
namespace {

// Ordered schema steps; the database's user_version counts the steps applied.
constexpr const char* MIGRATIONS[] = {
    R"sql(
CREATE TABLE users(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  username TEXT NOT NULL UNIQUE,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL);
CREATE TABLE chats(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL CHECK(type IN ('direct', 'group')),
  title TEXT,
  direct_key TEXT UNIQUE,
  activity INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE TABLE members(
  chat_seq INTEGER NOT NULL REFERENCES chats(seq) ON DELETE CASCADE,
  user_seq INTEGER NOT NULL REFERENCES users(seq) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK(role IN ('owner', 'member')),
  position INTEGER NOT NULL,
  read_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(chat_seq, user_seq)) WITHOUT ROWID;
CREATE INDEX members_by_user ON members(user_seq);
CREATE TABLE messages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  chat_seq INTEGER NOT NULL REFERENCES chats(seq) ON DELETE CASCADE,
  sender_seq INTEGER NOT NULL REFERENCES users(seq) ON DELETE CASCADE,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  edited_at TEXT,
  deleted_at TEXT);
CREATE INDEX messages_by_chat ON messages(chat_seq, seq);
CREATE INDEX messages_by_sender ON messages(chat_seq, sender_seq, seq);
CREATE TABLE logins(
  seq INTEGER PRIMARY KEY,
  user_seq INTEGER NOT NULL REFERENCES users(seq) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX logins_by_user ON logins(user_seq);
CREATE TABLE tokens(
  digest BLOB PRIMARY KEY,
  login_seq INTEGER NOT NULL REFERENCES logins(seq) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('access', 'refresh')),
  expires_at INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE INDEX tokens_by_login ON tokens(login_seq);
CREATE INDEX tokens_by_expiry ON tokens(expires_at);
)sql",
};

// Read-mark updates sent back per sender when a reader catches up.
constexpr int READ_UPDATE_LIMIT = 30;

constexpr const char* MESSAGE_SELECT = R"sql(
SELECT m.id, c.id, u.id, m.text, m.created_at, m.edited_at, m.deleted_at,
  EXISTS(SELECT 1 FROM members r
         WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.read_seq >= m.seq), m.seq
FROM messages m JOIN chats c ON c.seq = m.chat_seq JOIN users u ON u.seq = m.sender_seq
)sql";

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

User read_user(SQLite::Statement& row, int first) {
  return User{row.getColumn(first).getString(), row.getColumn(first + 1).getString(),
              row.getColumn(first + 2).getString(), row.getColumn(first + 3).getString()};
}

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

void bind_text(SQLite::Statement& statement, int index, std::string_view text) {
  statement.bind(index, std::string(text));  // copied by SQLite (SQLITE_TRANSIENT)
}

void bind_blob(SQLite::Statement& statement, int index, std::string_view bytes) {
  statement.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
}

// One connection with its prepared statements. The writer takes every write and
// the reader every read, so that a write waiting for the file's lock (another
// program's transaction) holds up no read.
struct Link {
  Link(const std::filesystem::path& file, int flags, int busy_timeout_ms)
      : db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX | flags, busy_timeout_ms) {}
  // Recursive: the steps of atomically() call back into the store.
  std::recursive_mutex mutex;
  SQLite::Database db;
  std::map<std::string, std::unique_ptr<SQLite::Statement>> statements;
  std::vector<SQLite::Statement*> in_use;
};

// The connection of the store call under way on this thread.
thread_local Link* active_link = nullptr;

// Copies the write-ahead log into the database file on a thread and connection
// of its own. A checkpoint waits for the disk twice; done by the writer after
// its commit, as SQLite does by default, every write queued behind it waits too.
class Checkpointer {
 public:
  Checkpointer(const std::filesystem::path& file, int busy_timeout_ms)
      : db_(file.string(), SQLite::OPEN_READWRITE, busy_timeout_ms) {
    // A connection finds the log on its first read; until then a checkpoint does nothing.
    configure_connection(db_);
    db_.exec("SELECT count(*) FROM sqlite_master");
    thread_ = std::thread([this] { run(); });
  }

  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      // Passive: copies what is committed without holding up writers or
      // readers. Busy only while another checkpoint runs; the next request retries.
      sqlite3_wal_checkpoint_v2(db_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  SQLite::Database db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::filesystem::path& file, const StoreOptions& options)
      : busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())),
        writer_(file, SQLite::OPEN_CREATE, busy_timeout_ms_) {
    configure_connection(db_);
    refuse_damaged_file();
    migrate();
    reader_ = std::make_unique<Link>(file, 0, busy_timeout_ms_);
    reader_->db.exec("PRAGMA query_only = ON");
    checkpointer_ = std::make_unique<Checkpointer>(file, busy_timeout_ms_);
    // Replaces SQLite's own checkpoint after each commit.
    sqlite3_wal_hook(db_.getHandle(), &SqliteStore::log_grew, this);
  }

  // Called by SQLite on the writer's thread after each commit, with the log's
  // size. The log starts over only when a write begins with all of it copied,
  // so the request counts new pages rather than asking after every commit.
  static int log_grew(void* context, sqlite3* db, const char* /*schema*/, int pages) {
    auto* self = static_cast<SqliteStore*>(context);
    if (pages < self->log_pages_at_request_) self->log_pages_at_request_ = 0;  // the log started over
    if (pages >= LOG_PAGE_LIMIT) {
      // Copies the rest and lets the next write start the log over.
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages - self->log_pages_at_request_ >= CHECKPOINT_PAGES) {
      self->log_pages_at_request_ = pages;
      self->checkpointer_->request();
    }
    return SQLITE_OK;
  }

  // A damaged file is refused at start, in one line, rather than found out
  // request by request. quick_check reads every page once but skips the
  // costlier index cross-checks of integrity_check.
  void refuse_damaged_file() {
    SQLite::Statement check(db_, "PRAGMA quick_check(1)");
    if (!check.executeStep()) return;
    std::string finding = check.getColumn(0).getString();
    if (finding == "ok") return;
    std::replace(finding.begin(), finding.end(), '\n', ' ');
    throw SQLite::Exception("the file is damaged: " + finding);
  }

  ~SqliteStore() override {
    // The last commits (PRAGMA optimize below may write) must not call for a copy.
    sqlite3_wal_hook(db_.getHandle(), nullptr, nullptr);
    checkpointer_.reset();
    for (Link* link : {reader_.get(), &writer_}) {
      if (link == nullptr) continue;
      std::lock_guard lock(link->mutex);
      link->in_use.clear();
      link->statements.clear();
    }
    try {
      db_.exec("PRAGMA optimize");
    } catch (const SQLite::Exception&) {
    }
  }

  Status ping() override {
    return lookup<void>([&]() -> Status {
      auto& q = prepare("SELECT count(*) FROM sqlite_master");
      q.executeStep();
      return Status{};
    });
  }

  Status atomically(const std::function<Status()>& steps) override {
    return write<void>([&]() -> Status { return batch(steps); });
  }

  std::optional<Status> atomically_if_free(const std::function<Status()>& steps) override {
    // A password check's token write may hold the writer for as long as the
    // busy time-out: that counts as taken too.
    std::unique_lock hold(writer_.mutex, std::try_to_lock);
    if (!hold) return std::nullopt;
    bool taken = false;
    Status status = guard<void>(writer_, [&]() -> Status {
      if (batch_depth_ > 0) return batch(steps);  // inside this thread's transaction already
      sqlite3* handle = db_.getHandle();
      sqlite3_busy_timeout(handle, 0);
      int begun = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_busy_timeout(handle, busy_timeout_ms_);
      if ((begun & 0xff) == SQLITE_BUSY) {
        taken = true;
        return Status{};
      }
      if (begun != SQLITE_OK) return fail(Fault::Unavailable, std::string("database error: ") + sqlite3_errstr(begun));
      try {
        Status result = batch(steps);
        release_statements();
        if (result) {
          db_.exec("COMMIT");
        } else {
          roll_back_quietly();
        }
        return result;
      } catch (...) {
        release_statements();
        roll_back_quietly();
        throw;
      }
    });
    if (taken) return std::nullopt;
    return status;
  }

  Result<User> add_user(const NewUser& user) override {
    return write<User>([&]() -> Result<User> {
      User created{random_uuid(), user.username, user.first_name, user.last_name};
      auto& q = prepare(
          "INSERT INTO users(id, username, first_name, last_name, password_hash, created_at) "
          "VALUES(?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
      bind_text(q, 1, created.id);
      bind_text(q, 2, created.username);
      bind_text(q, 3, created.first_name);
      bind_text(q, 4, created.last_name);
      bind_text(q, 5, user.password_hash);
      q.exec();
      return created;
    });
  }

  Result<std::int64_t> user_count() override {
    return lookup<std::int64_t>([&]() -> Result<std::int64_t> {
      auto& q = prepare("SELECT count(*) FROM users");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  Result<User> user_by_id(std::string_view user_id) override {
    return lookup<User>([&]() -> Result<User> {
      auto& q = prepare("SELECT id, username, first_name, last_name FROM users WHERE id = ?");
      bind_text(q, 1, user_id);
      if (!q.executeStep()) return fail(Fault::NotFound, "no such user");
      return read_user(q, 0);
    });
  }

  Result<Credentials> credentials(std::string_view username) override {
    return lookup<Credentials>([&]() -> Result<Credentials> {
      auto& q = prepare("SELECT id, username, first_name, last_name, password_hash FROM users WHERE username = ?");
      bind_text(q, 1, username);
      if (!q.executeStep()) return fail(Fault::NotFound, "no such user");
      return Credentials{read_user(q, 0), q.getColumn(4).getString()};
    });
  }

  Status set_password_hash(std::string_view username, std::string_view password_hash) override {
    return write<void>([&]() -> Status {
      auto& q = prepare("UPDATE users SET password_hash = ? WHERE username = ?");
      bind_text(q, 1, password_hash);
      bind_text(q, 2, username);
      if (q.exec() == 0) return fail(Fault::NotFound, "unknown user " + std::string(username));
      auto& revoke = prepare(
          "UPDATE logins SET revoked = 1 WHERE user_seq = (SELECT seq FROM users WHERE username = ?)");
      bind_text(revoke, 1, username);
      revoke.exec();
      return Status{};
    });
  }

  Result<Chat> add_direct_chat(std::string_view username_a, std::string_view username_b) override {
    return write<Chat>([&]() -> Result<Chat> {
      if (username_a == username_b) return fail(Fault::Invalid, "a direct chat needs two different users");
      auto a = user_seq(username_a);
      if (!a) return a.error();
      auto b = user_seq(username_b);
      if (!b) return b.error();
      std::string key = std::to_string(std::min(*a, *b)) + ":" + std::to_string(std::max(*a, *b));
      auto& exists = prepare("SELECT 1 FROM chats WHERE direct_key = ?");
      bind_text(exists, 1, key);
      if (exists.executeStep()) {
        return fail(Fault::Exists, "a direct chat of " + std::string(username_a) + " and " +
                                       std::string(username_b) + " already exists");
      }
      Chat chat{random_uuid(), "direct", std::nullopt};
      std::int64_t chat_seq = insert_chat(chat, key);
      add_member(chat_seq, *a, "member", 0);
      add_member(chat_seq, *b, "member", 1);
      return chat;
    });
  }

  Result<Chat> add_group_chat(std::string_view title, const std::vector<std::string>& usernames) override {
    return write<Chat>([&]() -> Result<Chat> {
      if (usernames.empty()) return fail(Fault::Invalid, "a group needs at least one member");
      std::vector<std::int64_t> seqs;
      std::set<std::string> seen;
      for (const auto& name : usernames) {
        if (!seen.insert(name).second) return fail(Fault::Invalid, "user " + name + " is named twice");
        auto seq = user_seq(name);
        if (!seq) return seq.error();
        seqs.push_back(*seq);
      }
      Chat chat{random_uuid(), "group", std::string(title)};
      std::int64_t chat_seq = insert_chat(chat, std::nullopt);
      for (std::size_t i = 0; i < seqs.size(); ++i) {
        add_member(chat_seq, seqs[i], i == 0 ? "owner" : "member", static_cast<std::int64_t>(i));
      }
      return chat;
    });
  }

  Result<std::vector<ChatSummary>> chats_of(std::string_view user_id) override {
    return read<std::vector<ChatSummary>>([&]() -> Result<std::vector<ChatSummary>> {
      auto& q = prepare(R"sql(
SELECT c.seq, c.id, c.type, c.title,
  (SELECT count(*) FROM messages m
   WHERE m.chat_seq = c.seq AND m.seq > me.read_seq AND m.sender_seq <> me.user_seq AND m.deleted_at IS NULL),
  (SELECT max(m.seq) FROM messages m WHERE m.chat_seq = c.seq)
FROM users u JOIN members me ON me.user_seq = u.seq JOIN chats c ON c.seq = me.chat_seq
WHERE u.id = ?
ORDER BY c.activity DESC, c.seq DESC)sql");
      bind_text(q, 1, user_id);
      struct Row {
        std::int64_t chat_seq;
        ChatSummary summary;
        std::optional<std::int64_t> last_seq;
      };
      std::vector<Row> rows;
      while (q.executeStep()) {
        Row row;
        row.chat_seq = q.getColumn(0).getInt64();
        row.summary.chat = Chat{q.getColumn(1).getString(), q.getColumn(2).getString(), optional_text(q.getColumn(3))};
        row.summary.unread_count = q.getColumn(4).getInt64();
        if (!q.getColumn(5).isNull()) row.last_seq = q.getColumn(5).getInt64();
        rows.push_back(std::move(row));
      }
      q.tryReset();
      std::vector<ChatSummary> result;
      for (auto& row : rows) {
        row.summary.members = members_of(row.chat_seq);
        if (row.summary.chat.type == "direct") {
          for (const auto& member : row.summary.members) {
            if (member.user.id != user_id) row.summary.peer = member.user;
          }
        }
        if (row.last_seq) row.summary.last_message = message_by_seq(*row.last_seq);
        result.push_back(std::move(row.summary));
      }
      return result;
    });
  }

  Result<std::vector<Member>> members(std::string_view chat_id, std::string_view viewer_id) override {
    return read<std::vector<Member>>([&]() -> Result<std::vector<Member>> {
      auto seat = membership(chat_id, viewer_id);
      if (!seat) return seat.error();
      return members_of(seat->chat_seq);
    });
  }

  Result<std::vector<Message>> history(const HistoryQuery& query) override {
    return read<std::vector<Message>>([&]() -> Result<std::vector<Message>> {
      auto seat = membership(query.chat_id, query.viewer_id);
      if (!seat) return seat.error();
      std::int64_t before_seq = INT64_MAX;
      if (query.before) {
        auto& b = prepare("SELECT seq FROM messages WHERE id = ? AND chat_seq = ?");
        bind_text(b, 1, *query.before);
        b.bind(2, seat->chat_seq);
        if (!b.executeStep()) return fail(Fault::Invalid, "before names no message of this chat");
        before_seq = b.getColumn(0).getInt64();
      }
      auto& q = prepare(std::string(MESSAGE_SELECT) + " WHERE m.chat_seq = ? AND m.seq < ? ORDER BY m.seq DESC LIMIT ?");
      q.bind(1, seat->chat_seq);
      q.bind(2, before_seq);
      q.bind(3, query.limit);
      std::vector<Message> page;
      while (q.executeStep()) page.push_back(read_message(q));
      std::reverse(page.begin(), page.end());
      return page;
    });
  }

  Result<PostedMessage> post_message(std::string_view chat_id, std::string_view sender_id, std::string_view text,
                                     std::string_view created_at) override {
    return write<PostedMessage>([&]() -> Result<PostedMessage> {
      // The sender's seat and everyone to tell, in one read.
      auto& seats = prepare(R"sql(
SELECT me.user_seq, me.read_seq, u.id, c.seq, c.activity
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = ?)sql");
      bind_text(seats, 1, chat_id);
      std::optional<Seat> seat;
      std::int64_t activity = 0;
      PostedMessage posted;
      while (seats.executeStep()) {
        std::string id = seats.getColumn(2).getString();
        if (id == sender_id) {
          seat = Seat{seats.getColumn(3).getInt64(), seats.getColumn(0).getInt64(), seats.getColumn(1).getInt64()};
          activity = seats.getColumn(4).getInt64();
        }
        posted.change.member_ids.push_back(std::move(id));
      }
      seats.tryReset();
      if (!seat) return fail(Fault::NotFound, "no such chat");
      auto& insert = prepare(
          "INSERT INTO messages(id, chat_seq, sender_seq, text, created_at) VALUES(?, ?, ?, ?, ?)");
      Message& message = posted.change.message;
      message.id = time_ordered_uuid(std::chrono::system_clock::now());
      bind_text(insert, 1, message.id);
      insert.bind(2, seat->chat_seq);
      insert.bind(3, seat->user_seq);
      bind_text(insert, 4, text);
      bind_text(insert, 5, created_at);
      insert.exec();
      std::int64_t seq = db_.getLastInsertRowid();
      auto& touch = prepare("UPDATE chats SET activity = ? WHERE seq = ?");
      touch.bind(1, seq);
      touch.bind(2, seat->chat_seq);
      touch.exec();
      // `activity` is at least the chat's newest message: a sender already past
      // it has nothing of others to turn read.
      posted.read = seat->read_seq >= activity ? advance_read_mark(*seat, seq) : move_read_mark(*seat, seq);
      // The row as stored, without reading it back: AUTOINCREMENT gives a seq
      // above every read mark, so nobody has read it yet.
      message.chat_id = chat_id;
      message.sender_id = sender_id;
      message.text = text;
      message.created_at = created_at;
      return posted;
    });
  }

  Result<ReadChange> mark_read(std::string_view chat_id, std::string_view reader_id) override {
    return write<ReadChange>([&]() -> Result<ReadChange> {
      auto seat = membership(chat_id, reader_id);
      if (!seat) return seat.error();
      auto& newest = prepare("SELECT coalesce(max(seq), 0) FROM messages WHERE chat_seq = ?");
      newest.bind(1, seat->chat_seq);
      newest.executeStep();
      std::int64_t seq = newest.getColumn(0).getInt64();
      newest.tryReset();
      return move_read_mark(*seat, seq);
    });
  }

  Result<MessageChange> edit_message(std::string_view message_id, std::string_view editor_id, std::string_view text,
                                     std::string_view edited_at) override {
    return write<MessageChange>([&]() -> Result<MessageChange> {
      auto target = own_message(message_id, editor_id);
      if (!target) return target.error();
      if (target->deleted) return fail(Fault::Invalid, "the message was deleted");
      auto& q = prepare("UPDATE messages SET text = ?, edited_at = ? WHERE seq = ?");
      bind_text(q, 1, text);
      bind_text(q, 2, edited_at);
      q.bind(3, target->seq);
      q.exec();
      return MessageChange{message_by_seq(target->seq), member_ids(target->chat_seq)};
    });
  }

  Result<MessageChange> delete_message(std::string_view message_id, std::string_view editor_id,
                                       std::string_view deleted_at) override {
    return write<MessageChange>([&]() -> Result<MessageChange> {
      auto target = own_message(message_id, editor_id);
      if (!target) return target.error();
      if (!target->deleted) {
        auto& q = prepare("UPDATE messages SET text = '', deleted_at = ? WHERE seq = ?");
        bind_text(q, 1, deleted_at);
        q.bind(2, target->seq);
        q.exec();
      }
      return MessageChange{message_by_seq(target->seq), member_ids(target->chat_seq)};
    });
  }

  Result<std::int64_t> open_login(std::string_view user_id, const IssuedTokens& tokens, std::int64_t now) override {
    return write<std::int64_t>([&]() -> Result<std::int64_t> {
      // Expired tokens are of no use, not even for reuse detection.
      auto& purge = prepare("DELETE FROM tokens WHERE expires_at < ?");
      purge.bind(1, now);
      purge.exec();
      auto& q = prepare("INSERT INTO logins(user_seq, created_at) SELECT seq, ? FROM users WHERE id = ?");
      q.bind(1, now);
      bind_text(q, 2, user_id);
      if (q.exec() == 0) return fail(Fault::NotFound, "no such user");
      std::int64_t login = db_.getLastInsertRowid();
      insert_tokens(login, tokens);
      return login;
    });
  }

  Result<TokenRecord> find_token(std::string_view digest, TokenKind kind) override {
    return lookup<TokenRecord>([&]() -> Result<TokenRecord> {
      auto& q = prepare(R"sql(
SELECT t.digest, t.login_seq, u.id, t.expires_at, t.used, l.revoked, l.created_at
FROM tokens t JOIN logins l ON l.seq = t.login_seq JOIN users u ON u.seq = l.user_seq
WHERE t.digest = ? AND t.kind = ?)sql");
      bind_blob(q, 1, digest);
      q.bind(2, kind == TokenKind::Access ? "access" : "refresh");
      if (!q.executeStep()) return fail(Fault::NotFound, "no such token");
      const auto& blob = q.getColumn(0);
      TokenRecord record;
      record.digest.assign(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
      record.login_id = q.getColumn(1).getInt64();
      record.user_id = q.getColumn(2).getString();
      record.expires_at = q.getColumn(3).getInt64();
      record.used = q.getColumn(4).getInt() != 0;
      record.revoked = q.getColumn(5).getInt() != 0;
      record.login_started_at = q.getColumn(6).getInt64();
      return record;
    });
  }

  Result<bool> rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                              const IssuedTokens& tokens) override {
    return write<bool>([&]() -> Result<bool> {
      auto& q = prepare("UPDATE tokens SET used = 1 WHERE digest = ? AND kind = 'refresh' AND used = 0");
      bind_blob(q, 1, used_digest);
      if (q.exec() == 0) return false;
      insert_tokens(login_id, tokens);
      return true;
    });
  }

  Status revoke_login(std::int64_t login_id) override {
    return write<void>([&]() -> Status {
      auto& q = prepare("UPDATE logins SET revoked = 1 WHERE seq = ?");
      q.bind(1, login_id);
      q.exec();
      return Status{};
    });
  }

  Result<bool> login_active(std::int64_t login_id) override {
    return lookup<bool>([&]() -> Result<bool> {
      auto& q = prepare("SELECT revoked FROM logins WHERE seq = ?");
      q.bind(1, login_id);
      return q.executeStep() && q.getColumn(0).getInt() == 0;
    });
  }

  Status purge_expired_tokens(std::int64_t now) override {
    return write<void>([&]() -> Status {
      auto& q = prepare("DELETE FROM tokens WHERE expires_at <= ?");
      q.bind(1, now);
      q.exec();
      return Status{};
    });
  }

 private:
  struct Seat {
    std::int64_t chat_seq;
    std::int64_t user_seq;
    std::int64_t read_seq;
  };
  struct OwnMessage {
    std::int64_t seq;
    std::int64_t chat_seq;
    bool deleted;
  };

  // The steps of atomically() inside the transaction already begun: the writes
  // they make become savepoints of it.
  Status batch(const std::function<Status()>& steps) {
    if (batch_depth_++ == 0) {
      batch_owner_ = std::this_thread::get_id();
      batch_lost_ = false;
    }
    Status status = fail(Fault::Unavailable, "");
    try {
      status = steps();
    } catch (...) {
      if (--batch_depth_ == 0) batch_owner_ = std::thread::id();
      throw;
    }
    if (--batch_depth_ == 0) batch_owner_ = std::thread::id();
    // SQLite rolled everything back itself (disk full, I/O error): nothing of
    // the steps is kept, whatever each of them answered.
    if (batch_lost_) return fail(Fault::Unavailable, "database error: the transaction was rolled back");
    return status;
  }

  // Ends the open transaction, if SQLite has not ended it itself.
  void roll_back_quietly() {
    sqlite3* handle = db_.getHandle();
    if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // A cached prepared statement, reset and ready for new bindings.
  SQLite::Statement& prepare(const std::string& sql) {
    Link& link = *active_link;
    auto it = link.statements.find(sql);
    if (it == link.statements.end()) {
      it = link.statements.emplace(sql, std::make_unique<SQLite::Statement>(link.db, sql)).first;
    }
    auto& statement = *it->second;
    statement.tryReset();  // an earlier failure of this statement is not this call's
    statement.clearBindings();
    link.in_use.push_back(&statement);
    return statement;
  }

  // A statement left part-way through its rows keeps its read snapshot open, and
  // the server would stop seeing what admin commands write. So every statement
  // is reset when the call that used it ends.
  void release_statements() {
    // tryReset: reset() would throw the statement's last error a second time.
    for (auto* statement : active_link->in_use) statement->tryReset();
    active_link->in_use.clear();
  }

  // Runs `body` under the lock of `link`, whose statements prepare() then gives;
  // SQLite errors become values here.
  template <class T, class F>
  Result<T> guard(Link& link, F&& body) {
    std::lock_guard lock(link.mutex);
    struct Enter {
      Link* outer;
      explicit Enter(Link& l) : outer(std::exchange(active_link, &l)) {}
      ~Enter() { active_link = outer; }
    } enter(link);
    try {
      Result<T> result = body();
      release_statements();
      return result;
    } catch (const SQLite::Exception& e) {
      release_statements();
      return translate(e);
    }
  }

  // Reads go to the reader, except inside atomically(), whose writes only the
  // writer sees yet.
  Link& reading() { return batch_owner_.load() == std::this_thread::get_id() ? writer_ : *reader_; }

  // One statement that reads.
  template <class T, class F>
  Result<T> lookup(F&& body) {
    return guard<T>(reading(), body);
  }

  // One write transaction; taken at once (IMMEDIATE) so that it never has to be
  // upgraded and can wait on the busy time-out instead of failing part-way.
  template <class T, class F>
  Result<T> write(F&& body) {
    return guard<T>(writer_, [&]() -> Result<T> {
      if (batch_depth_ > 0) return write_step<T>(body);
      SQLite::Transaction transaction(db_, SQLite::TransactionBehavior::IMMEDIATE);
      Result<T> result = body();
      release_statements();
      if (result) transaction.commit();
      return result;
    });
  }

  // A write inside atomically(): a savepoint, so that a step that fails leaves
  // nothing behind even when the caller goes on with the next one.
  template <class T, class F>
  Result<T> write_step(F& body) {
    // Outside a transaction, the savepoint would start and keep one of its own.
    if (batch_lost_) return fail(Fault::Unavailable, "database error: the transaction was rolled back");
    db_.exec("SAVEPOINT write_step");
    try {
      Result<T> result = body();
      release_statements();
      if (!result) db_.exec("ROLLBACK TO write_step");
      db_.exec("RELEASE write_step");
      return result;
    } catch (const SQLite::Exception&) {
      release_statements();
      if (sqlite3_get_autocommit(db_.getHandle()) != 0) {
        batch_lost_ = true;
        throw;
      }
      try {
        db_.exec("ROLLBACK TO write_step");
        db_.exec("RELEASE write_step");
      } catch (const SQLite::Exception&) {
        // SQLite may have rolled the whole transaction back already.
      }
      throw;
    }
  }

  // Several statements that must see one state of the database.
  template <class T, class F>
  Result<T> read(F&& body) {
    Link& link = reading();
    return guard<T>(link, [&]() -> Result<T> {
      if (&link == &writer_) return body();  // already inside one transaction
      SQLite::Transaction transaction(link.db, SQLite::TransactionBehavior::DEFERRED);
      Result<T> result = body();
      release_statements();
      transaction.commit();
      return result;
    });
  }

  static Failure translate(const SQLite::Exception& e) {
    if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return fail(Fault::Exists, "already exists");
    return fail(Fault::Unavailable, std::string("database error: ") + e.what());
  }

  void migrate() {
    int version = db_.execAndGet("PRAGMA user_version").getInt();
    constexpr int latest = static_cast<int>(std::size(MIGRATIONS));
    if (version > latest) throw SQLite::Exception("the database was written by a newer server version");
    for (int step = version; step < latest; ++step) {
      SQLite::Transaction transaction(db_, SQLite::TransactionBehavior::EXCLUSIVE);
      db_.exec(MIGRATIONS[step]);
      db_.exec("PRAGMA user_version = " + std::to_string(step + 1));
      transaction.commit();
    }
  }

  Result<std::int64_t> user_seq(std::string_view username) {
    auto& q = prepare("SELECT seq FROM users WHERE username = ?");
    bind_text(q, 1, username);
    if (!q.executeStep()) return fail(Fault::NotFound, "unknown user " + std::string(username));
    return q.getColumn(0).getInt64();
  }

  std::int64_t insert_chat(const Chat& chat, const std::optional<std::string>& direct_key) {
    auto& q = prepare(
        "INSERT INTO chats(id, type, title, direct_key, activity, created_at) "
        "VALUES(?, ?, ?, ?, (SELECT coalesce(max(seq), 0) FROM messages), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
    bind_text(q, 1, chat.id);
    bind_text(q, 2, chat.type);
    if (chat.title) bind_text(q, 3, *chat.title);
    if (direct_key) bind_text(q, 4, *direct_key);
    q.exec();
    return db_.getLastInsertRowid();
  }

  void add_member(std::int64_t chat_seq, std::int64_t user, const char* role, std::int64_t position) {
    auto& q = prepare("INSERT INTO members(chat_seq, user_seq, role, position) VALUES(?, ?, ?, ?)");
    q.bind(1, chat_seq);
    q.bind(2, user);
    q.bind(3, role);
    q.bind(4, position);
    q.exec();
  }

  Result<Seat> membership(std::string_view chat_id, std::string_view user_id) {
    auto& q = prepare(R"sql(
SELECT me.chat_seq, me.user_seq, me.read_seq
FROM chats c JOIN members me ON me.chat_seq = c.seq JOIN users u ON u.seq = me.user_seq
WHERE c.id = ? AND u.id = ?)sql");
    bind_text(q, 1, chat_id);
    bind_text(q, 2, user_id);
    if (!q.executeStep()) return fail(Fault::NotFound, "no such chat");
    return Seat{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
  }

  Result<OwnMessage> own_message(std::string_view message_id, std::string_view editor_id) {
    auto& q = prepare(R"sql(
SELECT m.seq, m.chat_seq, m.sender_seq = me.user_seq, m.deleted_at IS NOT NULL
FROM messages m JOIN members me ON me.chat_seq = m.chat_seq JOIN users u ON u.seq = me.user_seq
WHERE m.id = ? AND u.id = ?)sql");
    bind_text(q, 1, message_id);
    bind_text(q, 2, editor_id);
    if (!q.executeStep()) return fail(Fault::NotFound, "no such message");
    if (q.getColumn(2).getInt() == 0) return fail(Fault::Forbidden, "only the author may change a message");
    return OwnMessage{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(3).getInt() != 0};
  }

  ReadChange move_read_mark(const Seat& seat, std::int64_t seq) {
    ReadChange change;
    if (seq <= seat.read_seq) return change;
    // Messages of others that nobody but their sender and this reader had read.
    auto& unread = prepare(R"sql(
SELECT m.seq, m.sender_seq FROM messages m
WHERE m.chat_seq = ? AND m.seq > ? AND m.seq <= ? AND m.sender_seq <> ?
  AND NOT EXISTS(SELECT 1 FROM members r
                 WHERE r.chat_seq = m.chat_seq AND r.user_seq <> m.sender_seq AND r.user_seq <> ?
                   AND r.read_seq >= m.seq)
ORDER BY m.seq DESC)sql");
    unread.bind(1, seat.chat_seq);
    unread.bind(2, seat.read_seq);
    unread.bind(3, seq);
    unread.bind(4, seat.user_seq);
    unread.bind(5, seat.user_seq);
    std::map<std::int64_t, int> per_sender;
    std::vector<std::int64_t> turned;
    while (unread.executeStep()) {
      if (++per_sender[unread.getColumn(1).getInt64()] <= READ_UPDATE_LIMIT) turned.push_back(unread.getColumn(0).getInt64());
    }
    unread.tryReset();
    advance_read_mark(seat, seq);
    for (auto it = turned.rbegin(); it != turned.rend(); ++it) change.turned_read.push_back(message_by_seq(*it));
    return change;
  }

  // Moves the mark alone, for a reader with nothing of others to turn read.
  ReadChange advance_read_mark(const Seat& seat, std::int64_t seq) {
    auto& q = prepare("UPDATE members SET read_seq = ? WHERE chat_seq = ? AND user_seq = ?");
    q.bind(1, seq);
    q.bind(2, seat.chat_seq);
    q.bind(3, seat.user_seq);
    q.exec();
    return ReadChange{};
  }

  std::vector<Member> members_of(std::int64_t chat_seq) {
    auto& q = prepare(R"sql(
SELECT u.id, u.username, u.first_name, u.last_name, me.role
FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = ? ORDER BY me.position)sql");
    q.bind(1, chat_seq);
    std::vector<Member> list;
    while (q.executeStep()) list.push_back(Member{read_user(q, 0), q.getColumn(4).getString()});
    q.tryReset();
    return list;
  }

  std::vector<std::string> member_ids(std::int64_t chat_seq) {
    auto& q = prepare("SELECT u.id FROM members me JOIN users u ON u.seq = me.user_seq WHERE me.chat_seq = ?");
    q.bind(1, chat_seq);
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    q.tryReset();
    return ids;
  }

  Message message_by_seq(std::int64_t seq) {
    auto& q = prepare(std::string(MESSAGE_SELECT) + " WHERE m.seq = ?");
    q.bind(1, seq);
    q.executeStep();
    Message m = read_message(q);
    q.tryReset();
    return m;
  }

  void insert_tokens(std::int64_t login, const IssuedTokens& tokens) {
    auto& q = prepare("INSERT INTO tokens(digest, login_seq, kind, expires_at) VALUES(?, ?, ?, ?)");
    bind_blob(q, 1, tokens.access_digest);
    q.bind(2, login);
    q.bind(3, "access");
    q.bind(4, tokens.access_expires_at);
    q.exec();
    q.tryReset();
    q.clearBindings();
    bind_blob(q, 1, tokens.refresh_digest);
    q.bind(2, login);
    q.bind(3, "refresh");
    q.bind(4, tokens.refresh_expires_at);
    q.exec();
  }

  const int busy_timeout_ms_;  // before the connections, which take it
  Link writer_;
  SQLite::Database& db_ = writer_.db;
  std::unique_ptr<Link> reader_;
  std::unique_ptr<Checkpointer> checkpointer_;
  int log_pages_at_request_ = 0;  // guarded by the writer's mutex, as commits are
  int batch_depth_ = 0;  // atomically() calls under way; guarded by the writer's mutex
  std::atomic<std::thread::id> batch_owner_{};
  bool batch_lost_ = false;  // SQLite ended the transaction of atomically(); guarded by the writer's mutex
};

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& data_dir) { return data_dir / "kalumbatiro.db"; }

Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file, const StoreOptions& options) {
  try {
    return std::unique_ptr<Store>(std::make_unique<SqliteStore>(file, options));
  } catch (const SQLite::Exception& e) {
    return fail(Fault::Unavailable, "cannot open database " + file.string() + ": " + e.what());
  }
}

namespace {
std::string uuid_text(const unsigned char (&bytes)[16]) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 0x0f];
  }
  return text;
}
}  // namespace

std::string random_uuid() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

std::string time_ordered_uuid(std::chrono::system_clock::time_point now) {
  unsigned char bytes[16];
  randombytes_buf(bytes + 6, sizeof bytes - 6);
  auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x70);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return uuid_text(bytes);
}

void configure_connection(SQLite::Database& db) {
  db.exec("PRAGMA journal_mode = WAL");
  // In WAL mode NORMAL keeps every committed transaction through a crash of the
  // process; only a power loss can take the last ones.
  db.exec("PRAGMA synchronous = NORMAL");
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA journal_size_limit = 8388608");
}

}  // namespace kc::server
