#include "server/store/pg_migrate.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include "server/store/pg_records.hpp"
#include "server/store/pg_schema.hpp"
#include "server/store/sqlite_store.hpp"

namespace kc::server {
namespace {

using pg::Connection;
using pg::Param;

// The SQLite schema version whose tables this copy reads.
constexpr int SQLITE_SCHEMA_READ = 2;
// Rows sent in one INSERT.
constexpr std::size_t BATCH_ROWS = 500;

struct Table {
  const char* name;
  // SQLite: the columns in the order of the arrays `insert` takes.
  const char* select;
  // PostgreSQL: one array parameter per column.
  const char* insert;
};

// In the order their references allow.
constexpr Table TABLES[] = {
    {"users",
     "SELECT seq, id, username, first_name, last_name, password_hash, created_at, disabled FROM users ORDER BY seq",
     "INSERT INTO users(seq, id, username, first_name, last_name, password_hash, created_at, disabled) "
     "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
     "$8::boolean[])"},
    {"chats", "SELECT seq, id, type, title, direct_key, activity, created_at FROM chats ORDER BY seq",
     "INSERT INTO chats(seq, id, type, title, direct_key, activity, created_at) "
     "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[], $6::bigint[], $7::text[])"},
    {"members", "SELECT chat_seq, user_seq, role, position, read_seq FROM members ORDER BY chat_seq, user_seq",
     "INSERT INTO members(chat_seq, user_seq, role, position, read_seq) "
     "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::integer[], $5::bigint[])"},
    {"messages",
     "SELECT seq, id, chat_seq, sender_seq, text, created_at, edited_at, deleted_at FROM messages ORDER BY seq",
     "INSERT INTO messages(seq, id, chat_seq, sender_seq, text, created_at, edited_at, deleted_at) "
     "SELECT * FROM unnest($1::bigint[], $2::text[], $3::bigint[], $4::bigint[], $5::text[], $6::text[], $7::text[], "
     "$8::text[])"},
};

// Rows gathered for one INSERT: each column an array in its text form,
// {"1","olga",NULL}, every element quoted so that any text goes through.
class Batch {
 public:
  explicit Batch(int columns) : arrays_(static_cast<std::size_t>(columns)) {}

  void add(SQLite::Statement& row) {
    for (std::size_t i = 0; i < arrays_.size(); ++i) {
      std::string& array = arrays_[i];
      array += rows_ == 0 ? "{" : ",";
      const SQLite::Column column = row.getColumn(static_cast<int>(i));
      if (column.isNull()) {
        array += "NULL";
        continue;
      }
      array += '"';
      for (char c : column.getString()) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += '"';
    }
    ++rows_;
  }

  std::size_t rows() const { return rows_; }

  // The arrays as parameters; the batch starts over.
  std::vector<Param> take() {
    std::vector<Param> params;
    for (std::string& array : arrays_) {
      params.emplace_back(array + "}");
      array.clear();
    }
    rows_ = 0;
    return params;
  }

 private:
  std::vector<std::string> arrays_;
  std::size_t rows_ = 0;
};

std::int64_t copy_table(SQLite::Database& from, Connection& to, const Table& table) {
  SQLite::Statement rows(from, table.select);
  Batch batch(rows.getColumnCount());
  std::int64_t copied = 0;
  auto flush = [&] {
    copied += static_cast<std::int64_t>(batch.rows());
    if (batch.rows() > 0) pg::run(to, table.insert, batch.take());
  };
  while (rows.executeStep()) {
    batch.add(rows);
    if (batch.rows() == BATCH_ROWS) flush();
  }
  flush();
  return copied;
}

// What both databases hold of `table`, compared before anything is kept.
Status check_count(SQLite::Database& from, Connection& to, const char* table, std::int64_t copied) {
  const std::string count = std::string("SELECT count(*) FROM ") + table;
  const std::int64_t source = from.execAndGet(count).getInt64();
  const std::int64_t target = pg::run(to, count).number(0, 0);
  if (source == copied && target == copied) return Status{};
  return fail(Fault::Unavailable, "database error: " + std::string(table) + ": " + std::to_string(source) +
                                      " rows in SQLite, " + std::to_string(copied) + " read, " +
                                      std::to_string(target) + " in PostgreSQL; nothing was kept");
}

// New rows are numbered after the copied ones. Messages also after every seq
// SQLite ever gave out, so that no read mark already covers a new message.
void move_sequences(SQLite::Database& from, Connection& to) {
  std::int64_t given = 0;
  SQLite::Statement issued(from, "SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
  if (issued.executeStep()) given = issued.getColumn(0).getInt64();
  pg::run(to, "SELECT setval(pg_get_serial_sequence('users', 'seq'), (SELECT coalesce(max(seq), 0) FROM users) + 1, "
              "false)");
  pg::run(to, "SELECT setval(pg_get_serial_sequence('chats', 'seq'), (SELECT coalesce(max(seq), 0) FROM chats) + 1, "
              "false)");
  pg::run(to,
          "SELECT setval(pg_get_serial_sequence('messages', 'seq'), greatest((SELECT coalesce(max(seq), 0) FROM "
          "messages), (SELECT coalesce(max(read_seq), 0) FROM members), $1::bigint) + 1, false)",
          {given});
}

// Inside the open transaction on `to`; the caller commits or rolls back.
Result<CopiedCounts> copy_rows(SQLite::Database& from, Connection& to) {
  // No server writes into the tables while they are checked and filled.
  if (Status locked = to.execute("LOCK TABLE users, chats, members, messages IN SHARE ROW EXCLUSIVE MODE"); !locked) {
    return locked.error();
  }
  if (pg::run(to, "SELECT EXISTS(SELECT 1 FROM users) OR EXISTS(SELECT 1 FROM chats)").boolean(0, 0)) {
    return fail(Fault::Exists, "the PostgreSQL database already holds users or chats; copy only into an empty one");
  }
  std::int64_t counts[std::size(TABLES)] = {};
  for (std::size_t i = 0; i < std::size(TABLES); ++i) counts[i] = copy_table(from, to, TABLES[i]);
  for (std::size_t i = 0; i < std::size(TABLES); ++i) {
    if (Status same = check_count(from, to, TABLES[i].name, counts[i]); !same) return same.error();
  }
  move_sequences(from, to);
  return CopiedCounts{counts[0], counts[1], counts[2], counts[3]};
}

Result<CopiedCounts> copy_in_transaction(SQLite::Database& from, Connection& to) {
  if (Status begun = to.execute("BEGIN"); !begun) return begun.error();
  std::optional<Result<CopiedCounts>> copied;
  Status status = pg::guarded(to, [&](Connection& c) -> Status {
    try {
      copied.emplace(copy_rows(from, c));
    } catch (const SQLite::Exception& e) {
      return fail(Fault::Unavailable, std::string("cannot read the SQLite database: ") + e.what());
    }
    return *copied ? Status{} : Status(copied->error());
  });
  if (!status) {
    if (!to.broken()) (void)to.execute("ROLLBACK");
    return status.error();
  }
  std::string tag;
  if (Status committed = to.execute("COMMIT", &tag); !committed) return committed.error();
  if (tag != "COMMIT") return fail(Fault::Unavailable, "database error: the copy was rolled back");
  return std::move(*copied);
}

}  // namespace

Result<CopiedCounts> copy_sqlite_to_postgres(const std::filesystem::path& sqlite_file, const std::string& uri) {
  try {
    // A file of an earlier schema is first brought up to date, as serve would.
    if (SQLite::Database(sqlite_file.string(), SQLite::OPEN_READONLY).execAndGet("PRAGMA user_version").getInt() <
        SQLITE_SCHEMA_READ) {
      auto upgraded = open_sqlite_store(sqlite_file);
      if (!upgraded) return upgraded.error();
    }
    SQLite::Database from(sqlite_file.string(), SQLite::OPEN_READONLY);
    const int version = from.execAndGet("PRAGMA user_version").getInt();
    if (version != SQLITE_SCHEMA_READ) {
      return fail(Fault::Unavailable, sqlite_file.string() + " is at schema version " + std::to_string(version) +
                                          "; this server copies version " + std::to_string(SQLITE_SCHEMA_READ));
    }
    auto to = pg::Connection::open(uri, std::chrono::seconds(10));
    if (!to) return to.error();
    if (Status migrated = pg::migrate(**to); !migrated) return migrated.error();
    // One state of the SQLite file throughout, even while a server writes to it.
    SQLite::Transaction snapshot(from, SQLite::TransactionBehavior::DEFERRED);
    return copy_in_transaction(from, **to);
  } catch (const SQLite::Exception& e) {
    return fail(Fault::Unavailable, "cannot read " + sqlite_file.string() + ": " + e.what());
  }
}

}  // namespace kc::server
