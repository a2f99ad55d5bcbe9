#include "server/store/pg_store.hpp"

#include <exception>

#include "server/store/pg_pool.hpp"
#include "server/store/pg_records.hpp"
#include "server/store/pg_schema.hpp"

namespace kc::server::pg {

Rows run(Connection& c, const std::string& sql, std::initializer_list<Param> params) {
  auto rows = c.query(sql, params);
  if (!rows) throw StatementFailed{rows.error()};
  return std::move(*rows);
}

Rows run(Connection& c, const std::string& sql, const std::vector<Param>& params) {
  auto rows = c.query(sql, params);
  if (!rows) throw StatementFailed{rows.error()};
  return std::move(*rows);
}

Status guarded(Connection& c, const std::function<Status(Connection&)>& body) {
  try {
    return body(c);
  } catch (const StatementFailed& e) {
    return e.failure;
  } catch (const std::exception& e) {
    return fail(Fault::Unavailable, std::string("database error: ") + e.what());
  }
}

}  // namespace kc::server::pg

namespace kc::server {
namespace {

using pg::Access;
using pg::Connection;

Failure rolled_back() { return fail(Fault::Unavailable, "database error: the transaction was rolled back"); }

// The first statement on a connection taken from the pool. One that broke
// while idle (the server restarted, an administrator ended its backend) fails
// it; nothing was done on it yet, so it connects again and repeats the statement.
Status first_statement(Connection& c, const std::string& sql) {
  Status done = c.execute(sql);
  if (done || !c.broken()) return done;
  if (Status reset = c.reset(); !reset) return reset;
  return c.execute(sql);
}

void roll_back_quietly(Connection& c) {
  if (!c.broken() && c.in_transaction()) (void)c.execute("ROLLBACK");
}

// A transaction that failed along the way answers COMMIT with ROLLBACK.
Status finish(Connection& c) {
  if (PQtransactionStatus(c.native()) == PQTRANS_INERROR) {
    roll_back_quietly(c);
    return rolled_back();
  }
  std::string tag;
  if (Status committed = c.execute("COMMIT", &tag); !committed) {
    roll_back_quietly(c);
    return committed;
  }
  if (tag != "COMMIT") return rolled_back();
  return Status{};
}

// Outside any transaction: each call on a connection of its own from the pool.
class StoreScope final : public pg::Scope {
 public:
  explicit StoreScope(pg::Pool& pool) : pool_(pool) {}

  Status run(Access access, const std::function<Status(Connection&)>& body) override {
    auto lease = pool_.take();
    if (!lease) return lease.error();
    Connection& c = **lease;
    if (access == Access::Lookup) return lookup(c, body);
    // Several reads see one state of the database; read-only, they never
    // conflict with writers.
    const char* begin = access == Access::Read ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
    if (Status begun = first_statement(c, begin); !begun) return begun;
    Status status = pg::guarded(c, body);
    if (!status) {
      roll_back_quietly(c);
      return status;
    }
    return finish(c);
  }

 private:
  // One statement on its own; a read, so it is repeated once on a connection
  // that turns out to have broken while idle.
  static Status lookup(Connection& c, const std::function<Status(Connection&)>& body) {
    Status status = pg::guarded(c, body);
    if (status || !c.broken() || !c.reset()) return status;
    return pg::guarded(c, body);
  }

  pg::Pool& pool_;
};

// One transaction on one pooled connection, held from begin to end. Each call
// through it is a savepoint, so that a step that fails leaves nothing behind
// and the transaction goes on with the next one.
class PgTransaction final : public Transaction, private pg::Scope {
 public:
  explicit PgTransaction(pg::Lease lease) : lease_(std::move(lease)), records_(*this) {}

  ~PgTransaction() override {
    if (open_) roll_back_quietly(*lease_);
  }

  UserStore& users() override { return records_.users; }
  TokenStore& tokens() override { return records_.tokens; }
  ChatStore& chats() override { return records_.chats; }
  MessageStore& messages() override { return records_.messages; }
  SharedLimits* limits() override { return &records_.limits; }

  Status commit() override {
    open_ = false;
    if (lost_) {
      roll_back_quietly(*lease_);
      return rolled_back();
    }
    return finish(*lease_);
  }

  Status notify(std::string_view channel, std::string_view payload) override {
    return run(Access::Write, [&](Connection& c) -> Status {
      pg::send_notification(c, channel, payload);
      return Status{};
    });
  }

 private:
  Status run(Access /*access*/, const std::function<Status(Connection&)>& body) override {
    if (lost_ || !open_) return rolled_back();
    Connection& c = *lease_;
    if (Status saved = c.execute("SAVEPOINT step"); !saved) return lose(saved.error());
    Status status = pg::guarded(c, body);
    if (!status) {
      if (Status undone = c.execute("ROLLBACK TO SAVEPOINT step"); !undone) return lose(undone.error());
    }
    if (Status released = c.execute("RELEASE SAVEPOINT step"); !released) return lose(released.error());
    return status;
  }

  // The connection broke or the server ended the transaction: no step is kept.
  Failure lose(Failure failure) {
    lost_ = true;
    return failure;
  }

  pg::Lease lease_;
  pg::PgRecords records_;
  bool open_ = true;
  bool lost_ = false;
};

class PgStore final : public Store {
 public:
  PgStore(const std::string& uri, const PgStoreOptions& options)
      : pool_(uri, pg::PoolSettings{options.pool_size, options.wait, options.connect_timeout}),
        scope_(pool_),
        records_(scope_) {}

  // Connects once and brings the schema up to date.
  Status prepare() {
    auto lease = pool_.take();
    if (!lease) return lease.error();
    return pg::migrate(**lease);
  }

  UserStore& users() override { return records_.users; }
  TokenStore& tokens() override { return records_.tokens; }
  ChatStore& chats() override { return records_.chats; }
  MessageStore& messages() override { return records_.messages; }
  SharedLimits* limits() override { return &records_.limits; }

  Status ping() override {
    return scope_.run(Access::Lookup, [](Connection& c) -> Status {
      pg::run(c, "SELECT 1");
      return Status{};
    });
  }

  Result<std::unique_ptr<Transaction>> begin() override { return start(pool_.take()); }

  // No single write lock here: the transaction is free when a connection is.
  std::optional<Result<std::unique_ptr<Transaction>>> begin_if_free() override {
    auto lease = pool_.take_if_free();
    if (!lease) return std::nullopt;
    return start(std::move(*lease));
  }

  Status notify(std::string_view channel, std::string_view payload) override {
    return scope_.run(Access::Write, [&](Connection& c) -> Status {
      pg::send_notification(c, channel, payload);
      return Status{};
    });
  }

 private:
  static Result<std::unique_ptr<Transaction>> start(Result<pg::Lease> lease) {
    if (!lease) return lease.error();
    if (Status begun = first_statement(**lease, "BEGIN"); !begun) return begun.error();
    return std::unique_ptr<Transaction>(std::make_unique<PgTransaction>(std::move(*lease)));
  }

  pg::Pool pool_;
  StoreScope scope_;
  pg::PgRecords records_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& uri, const PgStoreOptions& options) {
  try {
    auto store = std::make_unique<PgStore>(uri, options);
    if (Status ready = store->prepare(); !ready) {
      return fail(Fault::Unavailable, "cannot open database: " + ready.error().message);
    }
    return std::unique_ptr<Store>(std::move(store));
  } catch (const std::exception& e) {
    return fail(Fault::Unavailable, std::string("cannot open database: ") + e.what());
  }
}

}  // namespace kc::server
