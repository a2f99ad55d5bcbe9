/*
 * Gets a database file ready for the store: connection settings, a check for damage, then the
 * schema steps still missing. The store's constructor calls them in that order on the writer, so
 * no step is applied to a file that failed the check, and it opens the reader only afterwards,
 * when the tables are complete. Failures leave as SQLite::Exception, which open_sqlite_store()
 * turns into Unavailable.
 */
#include "server/store/sqlite_schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "server/store/sqlite_store.hpp"

namespace kc::server::sqlite {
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
    // Accounts an operator turned off.
    R"sql(
ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;
)sql",
};

}  // namespace

// A new file has user_version 0 and gets every step. A file at version 1 runs only the second
// entry of MIGRATIONS and ends at 2. Since the version is a position in that list, new steps go at
// its end, and changing an old one has no effect on files that are already past it.
void migrate(SQLite::Database& db) {
  int version = db.execAndGet("PRAGMA user_version").getInt();
  constexpr int latest = static_cast<int>(std::size(MIGRATIONS));
  if (version > latest) throw SQLite::Exception("the database was written by a newer server version");
  for (int step = version; step < latest; ++step) {
    // A step and its version number commit together. If the step throws, the transaction's
    // destructor rolls both back, and the next start tries the same step again.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    db.exec(MIGRATIONS[step]);
    db.exec("PRAGMA user_version = " + std::to_string(step + 1));
    transaction.commit();
  }
}

// quick_check reads every page once but skips the costlier index cross-checks
// of integrity_check.
void refuse_damaged_file(SQLite::Database& db) {
  // The argument 1 stops the check at the first problem, which is enough to refuse the file.
  SQLite::Statement check(db, "PRAGMA quick_check(1)");
  if (!check.executeStep()) return;
  std::string finding = check.getColumn(0).getString();
  if (finding == "ok") return;
  std::replace(finding.begin(), finding.end(), '\n', ' ');
  throw SQLite::Exception("the file is damaged: " + finding);
}

}  // namespace kc::server::sqlite

namespace kc::server {

// WAL mode is recorded in the file, but the other settings last only as long as the connection and
// have to be made again on each new one.
void configure_connection(SQLite::Database& db) {
  db.exec("PRAGMA journal_mode = WAL");
  // In WAL mode NORMAL keeps every committed transaction through a crash of the
  // process; only a power loss can take the last ones.
  db.exec("PRAGMA synchronous = NORMAL");
  // SQLite leaves foreign keys off by default, and the schema's ON DELETE CASCADE clauses would
  // then do nothing. The setting is ignored inside a transaction, so it has to be made before one
  // begins.
  db.exec("PRAGMA foreign_keys = ON");
  // 8 MiB in bytes (8 * 1024 * 1024). The log may grow past this; its file is cut back to that
  // size when the log starts over.
  db.exec("PRAGMA journal_size_limit = 8388608");
}

}  // namespace kc::server
