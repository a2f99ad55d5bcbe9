#include "server/store/sqlite_store.hpp"

#include <sqlite3.h>

#include "server/store/sqlite_checkpointer.hpp"
#include "server/store/sqlite_connection.hpp"
#include "server/store/sqlite_records.hpp"
#include "server/store/sqlite_schema.hpp"

namespace kc::server {
namespace {

using sqlite::Access;
using sqlite::Connection;

// Outside any transaction. The writer takes every write and the reader every
// read, so that a write waiting for the file's lock (another program's
// transaction) holds up no read.
class StoreScope final : public sqlite::Scope {
 public:
  StoreScope(Connection& writer, Connection& reader) : writer_(writer), reader_(reader) {}

  Status run(Access access, const std::function<Status(Connection&)>& body) override {
    switch (access) {
      case Access::Lookup: {
        std::lock_guard lock(reader_.mutex());
        return sqlite::guarded(reader_, body);
      }
      case Access::Read:
        return read(body);
      case Access::Write:
        return write(body);
    }
    return fail(Fault::Unavailable, "database error: unknown access");
  }

 private:
  // Several statements that must see one state of the database.
  Status read(const std::function<Status(Connection&)>& body) {
    std::lock_guard lock(reader_.mutex());
    return sqlite::guarded(reader_, [&](Connection& c) -> Status {
      SQLite::Transaction transaction(c.db(), SQLite::TransactionBehavior::DEFERRED);
      Status status = body(c);
      c.release_statements();
      transaction.commit();
      return status;
    });
  }

  // One write transaction; taken at once (IMMEDIATE) so that it never has to be
  // upgraded and can wait on the busy time-out instead of failing part-way.
  Status write(const std::function<Status(Connection&)>& body) {
    std::lock_guard lock(writer_.mutex());
    return sqlite::guarded(writer_, [&](Connection& c) -> Status {
      SQLite::Transaction transaction(c.db(), SQLite::TransactionBehavior::IMMEDIATE);
      Status status = body(c);
      c.release_statements();
      if (status) transaction.commit();
      return status;
    });
  }

  Connection& writer_;
  Connection& reader_;
};

Failure rolled_back() { return fail(Fault::Unavailable, "database error: the transaction was rolled back"); }

// One transaction on the writer, whose lock it holds from begin to end. Each
// write is a savepoint, so that a step that fails leaves nothing behind even
// when the caller goes on with the next one.
class SqliteTransaction final : public Transaction, private sqlite::Scope {
 public:
  SqliteTransaction(std::unique_lock<std::mutex> hold, Connection& writer)
      : hold_(std::move(hold)), writer_(writer), records_(*this) {}

  ~SqliteTransaction() override {
    if (open_) sqlite::roll_back_quietly(writer_);
  }

  UserStore& users() override { return records_.users; }
  TokenStore& tokens() override { return records_.tokens; }
  ChatStore& chats() override { return records_.chats; }
  MessageStore& messages() override { return records_.messages; }

  Status commit() override {
    open_ = false;
    // SQLite rolled everything back itself (disk full, I/O error): nothing of
    // the steps is kept, whatever each of them answered.
    if (lost_) {
      sqlite::roll_back_quietly(writer_);
      return rolled_back();
    }
    try {
      writer_.control("COMMIT");
      return Status{};
    } catch (const SQLite::Exception& e) {
      sqlite::roll_back_quietly(writer_);
      return sqlite::translate(e);
    }
  }

 private:
  Status run(Access access, const std::function<Status(Connection&)>& body) override {
    if (access != Access::Write) return sqlite::guarded(writer_, body);  // sees this transaction's writes
    // Outside a transaction, the savepoint would start and keep one of its own.
    if (lost_) return rolled_back();
    return sqlite::guarded(writer_, [&](Connection& c) -> Status { return step(c, body); });
  }

  Status step(Connection& c, const std::function<Status(Connection&)>& body) {
    c.control("SAVEPOINT write_step");
    try {
      Status status = body(c);
      c.release_statements();
      if (!status) c.control("ROLLBACK TO write_step");
      c.control("RELEASE write_step");
      return status;
    } catch (const SQLite::Exception&) {
      c.release_statements();
      if (sqlite3_get_autocommit(c.db().getHandle()) != 0) {
        lost_ = true;
        throw;
      }
      try {
        c.db().exec("ROLLBACK TO write_step");
        c.db().exec("RELEASE write_step");
      } catch (const SQLite::Exception&) {
        // SQLite may have rolled the whole transaction back already.
      }
      throw;
    }
  }

  std::unique_lock<std::mutex> hold_;
  Connection& writer_;
  sqlite::SqliteRecords records_;
  bool open_ = true;
  bool lost_ = false;  // SQLite ended the transaction itself
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const std::filesystem::path& file, const StoreOptions& options)
      : busy_timeout_ms_(static_cast<int>(options.busy_timeout.count())),
        writer_(file, SQLite::OPEN_CREATE, busy_timeout_ms_) {
    configure_connection(writer_.db());
    sqlite::refuse_damaged_file(writer_.db());
    sqlite::migrate(writer_.db());
    reader_ = std::make_unique<Connection>(file, 0, busy_timeout_ms_);
    reader_->db().exec("PRAGMA query_only = ON");
    scope_.emplace(writer_, *reader_);
    records_.emplace(*scope_);
    checkpointer_ = std::make_unique<sqlite::Checkpointer>(file, busy_timeout_ms_);
    // Replaces SQLite's own checkpoint after each commit.
    sqlite3_wal_hook(writer_.db().getHandle(), &SqliteStore::log_grew, this);
  }

  ~SqliteStore() override {
    // The last commits (PRAGMA optimize below may write) must not call for a copy.
    sqlite3_wal_hook(writer_.db().getHandle(), nullptr, nullptr);
    checkpointer_.reset();
    for (Connection* connection : {reader_.get(), &writer_}) {
      if (connection == nullptr) continue;
      std::lock_guard lock(connection->mutex());
      connection->drop_statements();
    }
    try {
      writer_.db().exec("PRAGMA optimize");
    } catch (const SQLite::Exception&) {
    }
  }

  UserStore& users() override { return records_->users; }
  TokenStore& tokens() override { return records_->tokens; }
  ChatStore& chats() override { return records_->chats; }
  MessageStore& messages() override { return records_->messages; }

  Status ping() override {
    return sqlite::run<void>(*scope_, Access::Lookup, [](Connection& c) -> Status {
      c.prepare("SELECT count(*) FROM sqlite_master").executeStep();
      return Status{};
    });
  }

  Result<std::unique_ptr<Transaction>> begin() override {
    std::unique_lock hold(writer_.mutex());
    try {
      writer_.control("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
      return sqlite::translate(e);
    }
    return std::unique_ptr<Transaction>(std::make_unique<SqliteTransaction>(std::move(hold), writer_));
  }

  std::optional<Result<std::unique_ptr<Transaction>>> begin_if_free() override {
    // A password check's token write may hold the writer for as long as the
    // busy time-out: that counts as taken too.
    std::unique_lock hold(writer_.mutex(), std::try_to_lock);
    if (!hold) return std::nullopt;
    sqlite3* handle = writer_.db().getHandle();
    sqlite3_busy_timeout(handle, 0);
    const int begun = writer_.try_control("BEGIN IMMEDIATE");
    sqlite3_busy_timeout(handle, busy_timeout_ms_);
    if ((begun & 0xff) == SQLITE_BUSY) return std::nullopt;
    if (begun != SQLITE_OK) {
      return Result<std::unique_ptr<Transaction>>(
          fail(Fault::Unavailable, std::string("database error: ") + sqlite3_errstr(begun)));
    }
    return Result<std::unique_ptr<Transaction>>(std::make_unique<SqliteTransaction>(std::move(hold), writer_));
  }

 private:
  // Called by SQLite on the writer's thread after each commit, with the log's size.
  static int log_grew(void* context, sqlite3* db, const char* /*schema*/, int pages) {
    auto* self = static_cast<SqliteStore*>(context);
    sqlite::on_log_grown(db, pages, self->log_pages_at_request_, *self->checkpointer_);
    return SQLITE_OK;
  }

  const int busy_timeout_ms_;  // before the connections, which take it
  Connection writer_;
  std::unique_ptr<Connection> reader_;
  std::optional<StoreScope> scope_;
  std::optional<sqlite::SqliteRecords> records_;
  std::unique_ptr<sqlite::Checkpointer> checkpointer_;
  int log_pages_at_request_ = 0;  // guarded by the writer's mutex, as commits are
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

}  // namespace kc::server
