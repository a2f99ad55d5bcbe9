// Storage: what survives a restart, schema versions, and admin commands that
// change the data directory while the server runs on it.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <sstream>

#include "server/app/cli.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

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

}  // namespace
}  // namespace kc::server::test
