#include "server/store/sqlite_connection.hpp"

#include <sqlite3.h>

namespace kc::server::sqlite {

Connection::Connection(const std::filesystem::path& file, int flags, int busy_timeout_ms)
    : db_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX | flags, busy_timeout_ms) {}

SQLite::Statement& Connection::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
  auto& statement = *it->second;
  statement.tryReset();  // an earlier failure of this statement is not this call's
  statement.clearBindings();
  in_use_.push_back(&statement);
  return statement;
}

void Connection::release_statements() {
  // tryReset: reset() would throw the statement's last error a second time.
  for (auto* statement : in_use_) statement->tryReset();
  in_use_.clear();
}

int Connection::try_control(const char* sql) {
  auto it = statements_.find(std::string_view(sql));
  if (it == statements_.end()) {
    try {
      it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
    } catch (const SQLite::Exception& e) {
      return e.getErrorCode();
    }
  }
  auto& statement = *it->second;
  const int stepped = statement.tryExecuteStep();
  statement.tryReset();  // done with at once: it holds no snapshot, and the next use starts clean
  return stepped == SQLITE_DONE || stepped == SQLITE_ROW ? SQLITE_OK : stepped;
}

void Connection::control(const char* sql) {
  if (const int result = try_control(sql); result != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), result);
}

void Connection::drop_statements() {
  in_use_.clear();
  statements_.clear();
}

Failure translate(const SQLite::Exception& e) {
  if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE) return fail(Fault::Exists, "already exists");
  return fail(Fault::Unavailable, std::string("database error: ") + e.what());
}

Status guarded(Connection& connection, const std::function<Status(Connection&)>& body) {
  try {
    Status status = body(connection);
    connection.release_statements();
    return status;
  } catch (const SQLite::Exception& e) {
    connection.release_statements();
    Failure failure = translate(e);
    // Named, so that "readonly database" or "disk I/O error" says which file.
    if (failure.fault == Fault::Unavailable) {
      failure.message = "database " + connection.db().getFilename() + ": " + e.what();
    }
    return failure;
  }
}

void roll_back_quietly(Connection& connection) {
  sqlite3* handle = connection.db().getHandle();
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace kc::server::sqlite
