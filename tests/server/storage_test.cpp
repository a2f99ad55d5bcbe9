// Storage under the running server: what survives a restart, admin commands
// that change the data directory while the server runs on it, and a database
// that cannot grow or that another program holds locked.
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

}  // namespace
}  // namespace kc::server::test
