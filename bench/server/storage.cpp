/*
 * Prepares the data a measurement needs and times bare database commits. ScratchDir owns a
 * temporary folder, seed fills a SQLite or PostgreSQL store with the users and chats of a plan,
 * and single_row_commits seeds a small SQLite store itself and then writes to that file directly.
 * The store that seed opens is released when seed returns, before the direct connection is opened.
 * Failures come back as values, SQLite's exceptions included.
 */
#include "storage.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <chrono>

#include "server/auth/passwords.hpp"
#include "server/core/clock.hpp"
#include "server/store/ids.hpp"
#include "server/store/pg_store.hpp"
#include "server/store/sqlite_store.hpp"

namespace kc::bench {

// mkdtemp replaces the six X's inside pattern, so after the call pattern holds the real folder
// name that the object takes over.
Result<ScratchDir> ScratchDir::make(const std::string& label) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("kc-bench-" + label + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Fault::Unavailable, "cannot make a folder like " + pattern);
  return ScratchDir(pattern);
}

// The source's path is cleared explicitly, since a moved-from path has no promised value; two
// objects naming one folder would let the first destructor delete it under the other.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // The overload with an error code reports a failed removal here instead of throwing out of a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// An empty database name selects the SQLite file in data_dir. Users are added first because the
// groups and direct chats refer to them by name; ids are collected in plan order, so group_ids[0]
// belongs to plan.groups[0].
Result<Seeded> seed(const std::filesystem::path& data_dir, const std::string& database, const SeedPlan& plan) {
  auto store = database.empty() ? server::open_sqlite_store(server::database_path(data_dir))
                                : server::open_postgres_store(database);
  if (!store) return store.error();
  server::PasswordHasher cheap(server::PasswordCost::minimum(), 1);
  server::PasswordHasher costly(server::PasswordCost::interactive(), 1);
  std::string cheap_hash;
  std::string costly_hash;
  Seeded seeded;
  auto steps = [&](server::Records& db) -> Status {
    for (const auto& user : plan.users) {
      // Each cost is hashed at its first use: 1,000 cheap users and 2 costly ones take two hash
      // computations, not 1,002.
      std::string& hash = user.costly ? costly_hash : cheap_hash;
      if (hash.empty()) {
        auto made = (user.costly ? costly : cheap).hash(BENCH_PASSWORD);
        if (!made) return made.error();
        hash = *made;
      }
      auto added = db.users().add_user(server::NewUser{user.name, "", "", hash});
      if (!added) return added.error();
    }
    for (const auto& members : plan.groups) {
      auto chat = db.chats().add_group_chat("bench group", members);
      if (!chat) return chat.error();
      seeded.group_ids.push_back(chat->id);
    }
    for (const auto& [a, b] : plan.directs) {
      auto chat = db.chats().add_direct_chat(a, b);
      if (!chat) return chat.error();
      seeded.direct_ids.push_back(chat->id);
    }
    return Status{};
  };
  if (auto done = (*store)->atomically(steps); !done) return done.error();
  return seeded;
}


Result<std::vector<double>> single_row_commits(const std::filesystem::path& data_dir, std::size_t count) {
  // The store creates the schema, a sender and a chat; then it is closed.
  SeedPlan plan;
  // costly stays false for both, so the set-up uses the minimum hash cost.
  plan.users = {{"floor_a"}, {"floor_b"}};
  plan.groups = {{"floor_a", "floor_b"}};
  if (auto seeded = seed(data_dir, {}, plan); !seeded) return seeded.error();
  try {
    SQLite::Database db(server::database_path(data_dir).string(), SQLite::OPEN_READWRITE);
    server::configure_connection(db);
    // The plan made one group, so a fresh data folder has one chat row to find here.
    std::int64_t chat = db.execAndGet("SELECT seq FROM chats").getInt64();
    std::int64_t sender = db.execAndGet("SELECT min(seq) FROM users").getInt64();
    SQLite::Statement insert(db, "INSERT INTO messages(id, chat_seq, sender_seq, text, created_at) VALUES(?, ?, ?, ?, ?)");
    std::vector<double> took;
    took.reserve(count);
    for (std::size_t done = 0; done < count; ++done) {
      // The time covers begin, building the id and the timestamp, the insert and the commit.
      auto started = std::chrono::steady_clock::now();
      // IMMEDIATE takes the write lock at the start rather than at the insert. If anything throws
      // before commit, the destructor rolls back.
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      insert.bind(1, server::time_ordered_uuid(std::chrono::system_clock::now()));
      insert.bind(2, chat);
      insert.bind(3, sender);
      insert.bind(4, "bench message " + std::to_string(done));
      insert.bind(5, server::rfc3339_utc(std::chrono::system_clock::now()));
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next round depends on this.
      insert.reset();
      transaction.commit();
      took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    return took;
  } catch (const SQLite::Exception& e) {
    return fail(Fault::Unavailable, std::string("single-row commits: ") + e.what());
  }
}

std::string password_cost_text() {
  auto cost = server::PasswordCost::interactive();
  // The two integer divisions turn bytes into whole MiB: 67108864 becomes 64, and a remainder is
  // dropped.
  return "Argon2id t=" + std::to_string(cost.ops_limit) + " m=" + std::to_string(cost.mem_limit / 1024 / 1024) +
         " MiB p=1";
}

}  // namespace kc::bench
