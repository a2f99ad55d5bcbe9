// Storage: what survives a restart, schema versions, and admin commands that
// change the data directory while the server runs on it.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "server/app/cli.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

using namespace std::chrono_literals;

int admin(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& input,
          std::string* out = nullptr, std::string* err = nullptr) {
  args.insert(args.begin(), "kalumbatiro-server");
  args.insert(args.begin() + 2, {"--data", dir.string()});
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream o, e;
  int code = run_command_line(static_cast<int>(argv.size()), argv.data(), in, o, e,
                              [](const std::string&) { return std::nullopt; });
  if (out) *out = o.str();
  if (err) *err = e.str();
  return code;
}

TEST(StorageTest, EverythingSurvivesARestartAndASavedSessionResumes) {
  ServerFixture server;
  server.add_user("olga");
  server.add_user("ivan");
  std::string chat = server.direct_chat("olga", "ivan");
  auto olga = server.login("olga");
  auto sent = server.post("/api/v1/chats/" + chat + "/messages", olga.access, Json{{"text", "до перезапуска"}});
  ASSERT_EQ(sent.status, 201u);

  server.restart();
  // The tokens a client saved before the restart still work.
  auto me = server.get("/api/v1/users/me", olga.access);
  EXPECT_EQ(me.status, 200u);
  EXPECT_EQ(me.json["username"], "olga");
  auto history = server.get("/api/v1/chats/" + chat + "/messages", olga.access);
  ASSERT_EQ(history.json["messages"].size(), 1u);
  EXPECT_EQ(history.json["messages"][0], sent.json);
  EXPECT_EQ(server.post("/api/v1/auth/refresh", "", Json{{"refresh_token", olga.refresh}}).status, 200u);
}

TEST(StorageTest, DatabaseUsesWalForeignKeysAndRecordsItsSchemaVersion) {
  TempDir dir;
  {
    auto store = open_sqlite_store(database_path(dir.path()));
    ASSERT_TRUE(store) << store.error().message;
  }
  SQLite::Database db(database_path(dir.path()).string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);
  // Opening again applies nothing twice.
  auto again = open_sqlite_store(database_path(dir.path()));
  ASSERT_TRUE(again);
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);

  // A database from a newer server is refused rather than misread.
  db.exec("PRAGMA user_version = 99");
  auto newer = open_sqlite_store(database_path(dir.path()));
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().fault, Fault::Unavailable);
}

TEST(StorageTest, AdminCommandsWorkWhileTheServerRunsAndItSeesTheirChangesAtOnce) {
  ServerFixture server;
  std::string out;
  ASSERT_EQ(admin(server.data_dir(), {"add-user", "anna", "--first-name", "Анна"}, "anna-password\n", &out), 0);
  std::string anna_id = out.substr(0, out.find('\n'));
  ASSERT_EQ(admin(server.data_dir(), {"add-user", "boris"}, "boris-password\n"), 0);
  auto anna = server.login("anna", "anna-password");
  EXPECT_EQ(anna.user["id"], anna_id);
  EXPECT_EQ(anna.user["first_name"], "Анна");

  ASSERT_EQ(admin(server.data_dir(), {"add-chat", "--direct", "anna", "boris"}, "", &out), 0);
  std::string chat_id = out.substr(0, out.find('\n'));
  auto chats = server.get("/api/v1/chats", anna.access);
  ASSERT_EQ(chats.json["chats"].size(), 1u);
  EXPECT_EQ(chats.json["chats"][0]["chat"]["id"], chat_id);

  // A new password ends every login at once.
  ASSERT_EQ(admin(server.data_dir(), {"set-password", "anna"}, "new-password\n"), 0);
  EXPECT_EQ(server.get("/api/v1/users/me", anna.access).status, 401u);
  EXPECT_EQ(server.post("/api/v1/auth/refresh", "", Json{{"refresh_token", anna.refresh}}).status, 401u);
  server.login("anna", "new-password");
}

// Checkpoints run beside the writes instead of after a commit: the log is
// copied into the database file while writes go on, and starts over rather
// than growing however long they go on.
TEST(StorageTest, TheLogIsCopiedBesideTheWritesAndStaysBounded) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path db = database_path(dir.path());
  const fs::path log = db.string() + "-wal";
  constexpr std::uintmax_t FRAME = 4096 + 24;
  auto store = open_sqlite_store(db);
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  ASSERT_TRUE(s.add_user(NewUser{"olga", "", "", ""}));
  auto ivan = s.add_user(NewUser{"ivan", "", "", ""});
  ASSERT_TRUE(ivan);
  auto chat = s.add_direct_chat("olga", "ivan");
  ASSERT_TRUE(chat);
  int posted = 0;
  auto post = [&] {
    ++posted;
    return s.post_message(chat->id, ivan->id, "сообщение " + std::to_string(posted), "2026-01-01T00:00:00.000Z").ok();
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
TEST(StorageTest, ADamagedDatabaseStopsTheServerAtStartWithOneLine) {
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

// A database that cannot grow (here: the process's file-size limit, which holds
// for root too) refuses writes with 503 and a message; every message that was
// acknowledged is kept, and writing works again once space is back.
TEST(StorageTest, ADatabaseThatCannotGrowAnswers503AndLosesNothingAcknowledged) {
  ServerFixture server;
  server.add_user("olga");
  server.add_user("ivan");
  const std::string chat = server.direct_chat("olga", "ivan");
  const auto olga = server.login("olga");
  const std::string path = "/api/v1/chats/" + chat + "/messages";

  auto limit = std::make_optional<DatabaseGrowthLimit>(server.data_dir());
  ASSERT_TRUE(limit->active());

  std::vector<Json> acknowledged;
  HttpReply refused;
  const std::string text(2000, 'x');
  for (int i = 0; i < 2000 && refused.status == 0; ++i) {
    HttpReply reply = server.post(path, olga.access, Json{{"text", text + std::to_string(i)}});
    if (reply.status == 201) {
      acknowledged.push_back(reply.json);
    } else {
      refused = reply;
    }
  }
  limit.reset();

  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_FALSE(refused.error_message().empty()) << refused.body;
  server.restart();
  auto history = server.get(path + "?limit=200", olga.access);
  ASSERT_EQ(history.status, 200u) << history.body;
  std::vector<Json> kept(history.json["messages"].begin(), history.json["messages"].end());
  ASSERT_GE(kept.size(), acknowledged.size());
  for (const Json& message : acknowledged) {
    EXPECT_NE(std::find(kept.begin(), kept.end(), message), kept.end()) << message["id"];
  }
  EXPECT_EQ(server.post(path, olga.access, Json{{"text", "снова"}}).status, 201u);
}

// While another program holds the database's write lock, writes wait out the
// busy time-out and answer 503; reads go on, and writes work once it lets go.
TEST(StorageTest, ADatabaseLockedByAnotherProgramAnswers503UntilReleasedAndHoldsUpNoRead) {
  // One network thread: a write that has to wait for the lock must not wait on it.
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.network_threads = 1;
  settings.store.busy_timeout = 1500ms;  // longer than the second of reads below
  ServerFixture server(settings);
  server.add_user("olga");
  server.add_user("ivan");
  const std::string chat = server.direct_chat("olga", "ivan");
  const auto olga = server.login("olga");
  const std::string path = "/api/v1/chats/" + chat + "/messages";

  SQLite::Database other(database_path(server.data_dir()).string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  auto refused_later = std::async(std::launch::async, [&] {
    return server.post(path, olga.access, Json{{"text", "пока заперто"}});
  });
  // The write waits out the busy time-out; reads meanwhile are answered at once.
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(server.get(path, olga.access).status, 200u);
    ASSERT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  }
  HttpReply refused = refused_later.get();
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_FALSE(refused.error_message().empty()) << refused.body;
  other.exec("ROLLBACK");

  EXPECT_EQ(server.post(path, olga.access, Json{{"text", "снова можно"}}).status, 201u);
  auto history = server.get(path, olga.access);
  ASSERT_EQ(history.json["messages"].size(), 1u) << history.body;
  EXPECT_EQ(history.json["messages"][0]["text"], "снова можно");
}

// Message ids grow with time, so the unique index on them grows at one end;
// within one millisecond they are random, and every one is a version-7 UUID.
TEST(StorageTest, MessageIdsAreVersion7UuidsInTheOrderOfTheirTime) {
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
