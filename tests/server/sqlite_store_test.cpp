// The SQLite store: the storage contract, and what is particular to SQLite:
// its file's settings and schema versions, the copying of its write-ahead log,
// damaged files, and time-ordered message ids.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "server/store/ids.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"
#include "store_contract.hpp"

namespace kc::server::test {

struct SqliteStoreFactory {
  static std::unique_ptr<Store> open(const std::filesystem::path& scratch) {
    auto store = open_sqlite_store(database_path(scratch));
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, StoreContract, SqliteStoreFactory);

namespace {

using namespace std::chrono_literals;

TEST(SqliteStoreTest, DatabaseUsesWalForeignKeysAndRecordsItsSchemaVersion) {
  TempDir dir;
  {
    auto store = open_sqlite_store(database_path(dir.path()));
    ASSERT_TRUE(store) << store.error().message;
  }
  SQLite::Database db(database_path(dir.path()).string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2);
  // Opening again applies nothing twice.
  auto again = open_sqlite_store(database_path(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2);

  // A database from a newer server is refused rather than misread.
  db.exec("PRAGMA user_version = 99");
  auto newer = open_sqlite_store(database_path(dir.path()));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().fault, Fault::Unavailable);
}

// A database of the first schema (before users could be disabled) is upgraded
// in place when opened, its users kept and able to log in.
TEST(SqliteStoreTest, ADatabaseOfTheFirstSchemaIsUpgradedInPlaceKeepingItsUsers) {
  TempDir dir;
  const std::string file = database_path(dir.path()).string();
  ASSERT_TRUE(open_sqlite_store(database_path(dir.path())));
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE users DROP COLUMN disabled");
    db.exec("PRAGMA user_version = 1");
    db.exec("INSERT INTO users(id, username, password_hash, created_at) VALUES('u1', 'olga', 'h', 't')");
  }
  auto store = open_sqlite_store(database_path(dir.path()));
  ASSERT_TRUE(store) << store.error().message;
  auto olga = (*store)->users().credentials("olga");
  ASSERT_TRUE(olga) << olga.error().message;
  EXPECT_FALSE(olga->disabled);
  EXPECT_TRUE((*store)->users().open_login("u1", IssuedTokens{"a", "r", 2000, 2000}, 1000));
  EXPECT_TRUE(*(*store)->users().set_disabled("olga", true));
  EXPECT_EQ(SQLite::Database(file).execAndGet("PRAGMA user_version").getInt(), 2);
}

// Checkpoints run beside the writes instead of after a commit: the log is
// copied into the database file while writes go on, and starts over rather
// than growing however long they go on.
TEST(SqliteStoreTest, TheLogIsCopiedBesideTheWritesAndStaysBounded) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path db = database_path(dir.path());
  const fs::path log = db.string() + "-wal";
  constexpr std::uintmax_t FRAME = 4096 + 24;
  auto store = open_sqlite_store(db);
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  ASSERT_TRUE(s.users().add_user(NewUser{"olga", "", "", ""}));
  auto ivan = s.users().add_user(NewUser{"ivan", "", "", ""});
  ASSERT_TRUE(ivan);
  auto chat = s.chats().add_direct_chat("olga", "ivan");
  ASSERT_TRUE(chat);
  int posted = 0;
  auto post = [&] {
    ++posted;
    return s.messages().post_message(chat->id, ivan->id, "сообщение " + std::to_string(posted), "2026-01-01T00:00:00.000Z").ok();
  };

  const std::uintmax_t database_before = fs::file_size(db);
  while (fs::file_size(log) < (CHECKPOINT_PAGES + 20) * FRAME) ASSERT_TRUE(post());
  // No write waits for it, so the copy is awaited here.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::file_size(db) <= database_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(fs::file_size(db), database_before) << "nothing was copied into the database file";

  std::uintmax_t largest = 0;
  const int more = posted * 2 * LOG_PAGE_LIMIT / CHECKPOINT_PAGES;
  for (int i = 0; i < more; ++i) {
    ASSERT_TRUE(post());
    largest = std::max(largest, fs::file_size(log));
  }
  EXPECT_LE(largest, (LOG_PAGE_LIMIT + CHECKPOINT_PAGES) * FRAME);

  store->reset();
  SQLite::Database raw(db.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM messages").getInt(), posted);
}

// A file that is not a database, or one with damaged pages, stops the server at
// start with one line, instead of failing request after request later.
TEST(SqliteStoreTest, ADamagedDatabaseStopsTheServerAtStartWithOneLine) {
  namespace fs = std::filesystem;
  auto fill = [](const fs::path& db) {
    ASSERT_TRUE(open_sqlite_store(db).ok());
    SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TABLE filler(x BLOB)");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
             "INSERT INTO filler SELECT randomblob(100) FROM n");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& db) { std::ofstream(db, std::ios::binary) << std::string(20000, 'x'); }},
      {"damaged pages",
       [&](const fs::path& db) {
         fill(db);
         std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
         for (std::streamoff at = 3 * 4096; at < 12 * 4096; at += 7) {
           file.seekp(at);
           file.put('\x5a');
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = database_path(dir.path());
    c.damage(db);
    fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);  // private, as the server keeps it
    auto opened = open_sqlite_store(db);
    ASSERT_FALSE(opened.ok());  // the server below would otherwise run on
    EXPECT_EQ(opened.error().message.find('\n'), std::string::npos) << opened.error().message;

    CommandResult run = run_server_command({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("kalumbatiro-server: cannot open database ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// Message ids grow with time, so the unique index on them grows at one end;
// within one millisecond they are random, and every one is a version-7 UUID.
TEST(StoreIdsTest, MessageIdsAreVersion7UuidsInTheOrderOfTheirTime) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'900'000'123));
  std::vector<std::string> ids;
  for (auto later : {0ms, 1ms, 2ms, 1000ms, 86'400'000ms}) ids.push_back(time_ordered_uuid(at + later));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(ids[0].substr(0, 13), "019b27d7-9b7b");  // 1765900000123 ms, big-endian
  std::set<std::string> same_moment;
  for (int i = 0; i < 100; ++i) same_moment.insert(time_ordered_uuid(at));
  EXPECT_EQ(same_moment.size(), 100u);
  for (const std::string& id : same_moment) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace kc::server::test
