#pragma once
// One SQLite connection with its cache of prepared statements, and the scope a
// query runs in: the store outside any transaction, or one transaction.

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/result.hpp"

namespace kc::server::sqlite {

class Connection {
 public:
  Connection(const std::filesystem::path& file, int flags, int busy_timeout_ms);

  SQLite::Database& db() { return db_; }
  // Held by whoever uses the connection: one call, or one whole transaction.
  std::mutex& mutex() { return mutex_; }

  // A cached prepared statement, reset and ready for new bindings.
  SQLite::Statement& prepare(const std::string& sql);
  // A statement left part-way through its rows keeps its read snapshot open, and
  // the server would stop seeing what admin commands write. So every statement
  // is reset when the call that used it ends.
  void release_statements();
  // Before the connection closes.
  void drop_statements();

  // Runs a statement without rows or bindings (transaction control), prepared
  // once: parsed again for every write, those were a tenth of a post's work.
  // Answers SQLITE_OK or SQLite's error code, as sqlite3_exec() does.
  int try_control(const char* sql);
  // The same, throwing SQLite::Exception on failure, as Database::exec() does.
  void control(const char* sql);

 private:
  std::mutex mutex_;
  SQLite::Database db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements_;
  std::vector<SQLite::Statement*> in_use_;
};

Failure translate(const SQLite::Exception& e);

// Runs `body` on `connection`, which the caller holds; SQLite errors become
// values here, and the statements it used are released.
Status guarded(Connection& connection, const std::function<Status(Connection&)>& body);

// Ends the open transaction, if SQLite has not ended it itself.
void roll_back_quietly(Connection& connection);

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
Result<T> run(Scope& scope, Access access, F&& body) {
  std::optional<Result<T>> out;
  Status status = scope.run(access, [&](Connection& connection) -> Status {
    out.emplace(body(connection));
    if (*out) return Status{};
    return out->error();
  });
  if (!status) return status.error();
  return std::move(*out);
}

// Small helpers of the queries.
inline void bind_text(SQLite::Statement& statement, int index, std::string_view text) {
  statement.bind(index, std::string(text));  // copied by SQLite (SQLITE_TRANSIENT)
}

inline void bind_blob(SQLite::Statement& statement, int index, std::string_view bytes) {
  statement.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
}

inline std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

}  // namespace kc::server::sqlite
