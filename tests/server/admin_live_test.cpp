// The operator's commands (the real executable) against a running server:
// what they change reaches its clients at once, tokens, sockets, history and
// live events alike. The in-process server checks sockets' logins every 100 ms
// and the real one here every second; the suite runs on PostgreSQL too.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

// Accepts text whose first newline is also its last character. Empty text is refused first, since
// size() - 1 would wrap round and match a failed search.
bool one_line_text(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// Only the login check differs from the fixture's own settings. A socket closes at the next check
// after its login ends, so a short interval keeps the waits in these tests short.
ServeSettings quick_settings() {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.ws_login_check = 100ms;
  return settings;
}

// Runs the server inside the test and the commands as separate processes. The two meet only in the
// store, so whatever a client notices must have come through it.
class AdminLiveTest : public testing::Test {
 protected:
  // The real executable on the store the server runs on.
  CommandResult admin(std::vector<std::string> args) {
    // An address is set only when the server runs on PostgreSQL; an empty one means that its data
    // folder is the store.
    const std::vector<std::string> where =
        server_.database().empty() ? std::vector<std::string>{"--data", server_.data_dir().string()}
                                   : std::vector<std::string>{"--database", server_.database()};
    // Inserted behind the command's name, so the list must not be empty.
    args.insert(args.begin() + 1, where.begin(), where.end());
    return run_server_command(args);
  }

  // The next event of `type`, skipping others; nothing when none comes in time.
  static std::optional<Json> next_of(WsClient& client, const std::string& type) {
    // Skipped events are consumed and later calls cannot find them. The time limit belongs to each
    // wait for an event, so a stream of other events can make the whole call last longer.
    for (;;) {
      auto event = client.next();
      if (!event) return std::nullopt;
      if ((*event)["type"] == type) return event;
    }
  }

  // Returns the raw reply, so a refusal can be examined as well; server_.login() is for logins
  // that have to succeed.
  HttpReply login(const std::string& name, const std::string& password) {
    return server_.post("/api/v1/auth/login", "", Json{{"username", name}, {"password", password}});
  }

  // Declared before loop_ and so destroyed after it. Sockets are locals of each test and are gone
  // before either.
  ServerFixture server_{quick_settings()};
  ClientLoop loop_;
};

TEST_F(AdminLiveTest, DisablingEndsTokensAndSocketsAtOnceAndLoginAnswersAsForAWrongPassword) {
  server_.add_user("olga");
  server_.add_user("ivan");
  const auto olga = server_.login("olga");
  const auto ivan = server_.login("ivan");
  auto olga_socket = WsClient::connect(loop_, server_.port(), olga.access);
  auto ivan_socket = WsClient::connect(loop_, server_.port(), ivan.access);
  // Both sockets have to be open before the command runs, or a later closing would prove nothing.
  ASSERT_TRUE(olga_socket && ivan_socket);

  const CommandResult disabled = admin({"disable-user", "olga"});
  ASSERT_EQ(disabled.exit_code, 0) << disabled.err;
  // Requests are refused at once, with no wait for the periodic check.
  EXPECT_EQ(server_.get("/api/v1/users/me", olga.access).status, 401u);
  // The refresh token has to fail as well, or the client could simply get itself a new access
  // token.
  EXPECT_EQ(server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", olga.refresh}}).status, 401u);
  // 1008 is the WebSocket close code for a policy violation. An idle socket sends no request that
  // could be refused, so it takes the next check to end it.
  EXPECT_EQ(olga_socket->wait_closed(), 1008u) << "closed by the periodic login check";
  EXPECT_EQ(server_.get("/api/v1/users/me", ivan.access).status, 200u) << "others stay";
  // 300 ms covers about three checks at 100 ms, enough to show that ivan's socket outlives the one
  // that closed olga's.
  EXPECT_FALSE(ivan_socket->wait_closed(300ms));

  // The right password and a wrong one get the same answer: the state of the
  // account is not told.
  const HttpReply right = login("olga", "password1");
  const HttpReply wrong = login("olga", "wrong-password");
  EXPECT_EQ(right.status, 401u);
  EXPECT_EQ(right.status, wrong.status);
  EXPECT_EQ(right.body, wrong.body);
  // Receives the HTTP status when the upgrade to a WebSocket is turned down.
  unsigned refused = 0;
  EXPECT_EQ(WsClient::connect(loop_, server_.port(), olga.access, &refused), nullptr);
  EXPECT_EQ(refused, 401u);

  const CommandResult enabled = admin({"enable-user", "olga"});
  ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
  // Enabling brings back the account but not its tokens: olga has to log in again, as she does
  // next.
  EXPECT_EQ(server_.get("/api/v1/users/me", olga.access).status, 401u) << "old logins stay ended";
  const HttpReply again = login("olga", "password1");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(server_.get("/api/v1/users/me", again.json["tokens"]["access_token"]).status, 200u);
}

// The server keeps no membership in memory: each request and each event reads
// the members from the store, so a change is seen by the next one.
TEST_F(AdminLiveTest, AMemberRemovedOrAddedWhileServingLosesOrGainsHistoryAndEventsAtOnce) {
  for (const char* name : {"olga", "ivan", "masha", "petr"}) server_.add_user(name);
  const std::string group = server_.group_chat("Команда", {"olga", "ivan", "masha"});
  const std::string direct = server_.direct_chat("olga", "masha");
  const auto olga = server_.login("olga");
  const auto ivan = server_.login("ivan");
  const auto masha = server_.login("masha");
  const auto petr = server_.login("petr");
  auto ivan_socket = WsClient::connect(loop_, server_.port(), ivan.access);
  auto masha_socket = WsClient::connect(loop_, server_.port(), masha.access);
  auto petr_socket = WsClient::connect(loop_, server_.port(), petr.access);
  ASSERT_TRUE(ivan_socket && masha_socket && petr_socket);
  const std::string messages = "/api/v1/chats/" + group + "/messages";
  // Shows that masha could read the chat before, which gives the 404 after her removal its
  // meaning.
  ASSERT_EQ(server_.get(messages, masha.access).status, 200u);

  const CommandResult removed = admin({"remove-member", group, "masha"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // 404 and not 403: to somebody outside, the chat looks as if it did not exist.
  EXPECT_EQ(server_.get(messages, masha.access).status, 404u);
  EXPECT_EQ(server_.post(messages, masha.access, Json{{"text", "ещё тут?"}}).status, 404u);
  EXPECT_EQ(server_.get("/api/v1/chats/" + group + "/members", masha.access).status, 404u);

  // The group's message goes first and the direct one second. If masha's first message is the
  // direct one, she was not sent the other, and no wait for an event that must not come is needed.
  ASSERT_EQ(server_.post(messages, olga.access, Json{{"text", "без Маши"}}).status, 201u);
  ASSERT_EQ(server_.post("/api/v1/chats/" + direct + "/messages", olga.access, Json{{"text", "лично"}}).status, 201u);
  // Shows that the group's message did go out, so masha's silence about it is not just a lost
  // event.
  auto heard = next_of(*ivan_socket, "message.new");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["payload"]["text"], "без Маши");
  // Events reach a connection in the order they were sent: the group's message
  // would come before the direct one.
  auto masha_heard = next_of(*masha_socket, "message.new");
  ASSERT_TRUE(masha_heard);
  EXPECT_EQ((*masha_heard)["payload"]["chat_id"], direct);

  const CommandResult added = admin({"add-member", group, "petr"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto history = server_.get(messages, petr.access);
  ASSERT_EQ(history.status, 200u) << history.body;
  // Joining gives access to what was written before. The one message is olga's; masha's refused
  // post left nothing behind.
  EXPECT_EQ(history.json["messages"].size(), 1u);
  ASSERT_EQ(server_.post(messages, ivan.access, Json{{"text", "привет, Пётр"}}).status, 201u);
  // This socket was opened before petr was a member, so joining takes effect without a new
  // connection.
  auto petr_heard = next_of(*petr_socket, "message.new");
  ASSERT_TRUE(petr_heard);
  EXPECT_EQ((*petr_heard)["payload"]["text"], "привет, Пётр");
  EXPECT_EQ(server_.post(messages, petr.access, Json{{"text", "спасибо"}}).status, 201u);
}

// ---- the real server ----

TEST(AdminProcessTest, DisableUserEndsTheTokensAndSocketOfALoginOnTheRunningServerAndItsPasswordNoLongerWorks) {
  TempDir dir;
  add_users(dir.path(), {"olga"});
  // The check runs once a second, so the socket below should close well within its ten seconds.
  auto server = start_server(dir.path(), {"--login-check", "1"});
  ASSERT_TRUE(server);
  // Takes the password as an argument, because the right and the wrong one are both tried later
  // and their replies compared.
  const auto login = [&](const std::string& password) {
    return http_call(server->port(), "POST", "/api/v1/auth/login", {},
                     Json{{"username", "olga"}, {"password", password}}.dump());
  };
  const HttpReply before = login("password1");
  ASSERT_EQ(before.status, 200u) << before.body;
  const std::string token = before.json["tokens"]["access_token"];
  ClientLoop loop;
  auto socket = WsClient::connect(loop, server->port(), token);
  ASSERT_TRUE(socket);
  const CommandResult disabled = run_server_command({"disable-user", "--data", dir.path().string(), "olga"});
  ASSERT_EQ(disabled.exit_code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "user olga disabled; its logins ended\n");
  EXPECT_EQ(http_call(server->port(), "GET", "/api/v1/users/me", token).status, 401u);
  const HttpReply right = login("password1");
  const HttpReply wrong = login("password2");
  EXPECT_EQ(right.status, 401u);
  // Equal bodies keep the reply from telling that the password was right and the account is
  // disabled.
  EXPECT_EQ(right.body, wrong.body);
  EXPECT_EQ(socket->wait_closed(10s), 1008u);
}

// A copy taken while the server runs and writes holds every message
// acknowledged before it began, opens on its own and passes its check.
TEST(AdminProcessTest, ABackupTakenWhileServeWritesOpensWithItsRowsAndIsNeverOverwritten) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_users(data, {"olga", "ivan"});
  std::string chat;
  {
    // The block closes this store before the server opens the same folder.
    auto store = open_data_dir(data);
    ASSERT_TRUE(store);
    chat = (*store)->chats().add_direct_chat("olga", "ivan")->id;
  }
  // The writer below posts without a pause, hence the send rate of 0.
  auto server = start_server(data, {"--send-rate", "0"});
  ASSERT_TRUE(server);
  const auto reply = http_call(server->port(), "POST", "/api/v1/auth/login", {},
                               Json{{"username", "olga"}, {"password", "password1"}}.dump());
  ASSERT_EQ(reply.status, 200u);
  const std::string token = reply.json["tokens"]["access_token"];

  // Guards the counter that the writer raises and this thread waits on.
  std::mutex mutex;
  std::condition_variable changed;
  int acknowledged = 0;
  // Atomic because the writer reads it without holding the mutex.
  std::atomic<bool> go_on{true};
  // Posts one message at a time and counts it only after the 201, so the count never runs ahead of
  // what the server has acknowledged. It ends when told to, after 20000 messages, or at the first
  // other status.
  std::thread writer([&] {
    for (int i = 0; go_on && i < 20000; ++i) {
      auto sent = http_call(server->port(), "POST", "/api/v1/chats/" + chat + "/messages", token,
                            Json{{"text", "во время копии " + std::to_string(i)}}.dump());
      if (sent.status != 201) break;
      std::lock_guard lock(mutex);
      ++acknowledged;
      changed.notify_all();
    }
  });
  int before_backup = 0;
  {
    std::unique_lock lock(mutex);
    // Waits for 200 messages so that the copy has something to hold and the writer is known to be
    // busy.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return acknowledged >= 200; }));
    // A lower bound for the copy: these messages were acknowledged before the backup started.
    before_backup = acknowledged;
  }
  const fs::path copy = dir.path() / "copy.db";
  const CommandResult backup = run_server_command({"backup", "--data", data.string(), copy.string()});
  int after_backup = 0;
  {
    std::unique_lock lock(mutex);
    // The writes went on beside the copy.
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return acknowledged > before_backup; }));
    // An upper bound, read after the backup has ended.
    after_backup = acknowledged;
  }
  go_on = false;
  // Joined before the backup's result is asserted: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_TRUE(one_line_text(backup.out)) << backup.out;
  EXPECT_NE(backup.out.find("written to " + copy.string() + " ("), std::string::npos) << backup.out;
  // The size named in the output must be that of the finished file, so it cannot have been taken
  // halfway through.
  EXPECT_NE(backup.out.find(std::to_string(fs::file_size(copy)) + " bytes)"), std::string::npos) << backup.out;

  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // The mask strips the file type and leaves the permissions: only the owner may read or write the
  // copy, which holds password hashes.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(copy.string() + "-wal")) << "the copy stands alone";
  {
    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA quick_check").getString(), "ok");
    // With the "delete" journal mode the copy needs no log file next to it and can be moved as one
    // file.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "delete");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM users").getInt(), 2);
    const int messages = db.execAndGet("SELECT count(*) FROM messages").getInt();
    EXPECT_GE(messages, before_backup);
    // If 350 were counted, the server might have stored number 351 with its reply still on the
    // way, so up to 351 rows are right.
    EXPECT_LE(messages, after_backup + 1) << "one write at a time: at most one kept but not yet answered";
  }

  // The copy serves as a data folder of its own.
  TempDir restored;
  // The copy only has to be given the name the server expects in a data folder; nothing is
  // converted.
  fs::copy_file(copy, database_path(restored.path()));
  auto store = open_data_dir(restored.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*(*store)->users().user_count(), 2);

  // Taken before the refused backups, one of which names this very file as its target.
  const auto size = fs::file_size(copy);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string part;
  };
  // The PostgreSQL case needs no server at that address: the command is expected to refuse and
  // point to pg_dump. Leaving out the target is the only wrong usage here and exits 2.
  const Case cases[] = {
      {"an existing file", {"backup", "--data", data.string(), copy.string()}, 1, "exists already"},
      {"a folder that is not there", {"backup", "--data", data.string(), (dir.path() / "no/x.db").string()}, 1,
       "cannot create"},
      {"no database", {"backup", "--data", (dir.path() / "empty").string(), (dir.path() / "y.db").string()}, 1,
       "no database at"},
      {"PostgreSQL", {"backup", "--database", "postgresql://127.0.0.1:1/kc", (dir.path() / "z.db").string()}, 1,
       "pg_dump"},
      {"no file named", {"backup", "--data", data.string()}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = run_server_command(c.args);
    EXPECT_EQ(result.exit_code, c.code) << result.err;
    // Only failures promise a single line; usage errors may print more.
    if (c.code == 1) {
      EXPECT_TRUE(one_line_text(result.err)) << result.err;
    }
    EXPECT_NE(result.err.find(c.part), std::string::npos) << result.err;
  }
  EXPECT_EQ(fs::file_size(copy), size) << "not overwritten";
  EXPECT_FALSE(fs::exists(dir.path() / "y.db") || fs::exists(dir.path() / "z.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "empty")) << "a backup creates no data folder";
}

TEST(AdminProcessTest, ACopyThatFailsItsCheckIsDeletedAndSaysSoInOneLine) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_users(data, {"olga", "ivan"});
  {
    SQLite::Database db(database_path(data).string(), SQLite::OPEN_READWRITE);
    // Leaving write-ahead logging moves the log's content into the main file. Otherwise intact
    // pages in the log could hide the damage done below. The block closes the database before the
    // file is touched.
    db.exec("PRAGMA journal_mode = DELETE");
  }
  // The users table's pages are overwritten; the file's first page (its
  // header and schema) stays, so the copy itself goes through.
  {
    // Opened for reading and writing, since opening for output alone would empty the file.
    std::fstream file(database_path(data), std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(4096, '\x5a');
    // With pages of 4096 bytes, SQLite's default, this overwrites exactly the second page and
    // leaves the first alone.
    file.seekp(4096);
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const fs::path copy = dir.path() / "copy.db";
  const CommandResult backup = run_server_command({"backup", "--data", data.string(), copy.string()});
  EXPECT_EQ(backup.exit_code, 1) << backup.out;
  EXPECT_TRUE(one_line_text(backup.err)) << backup.err;
  // The message has to name the failed check, which tells this case from a copy that could not be
  // made at all.
  EXPECT_NE(backup.err.find("the copy " + copy.string() + " failed its check"), std::string::npos) << backup.err;
  EXPECT_FALSE(fs::exists(copy)) << "the partial copy is deleted";
  // No journal may stay behind either, or a later file of the same name would find it beside
  // itself.
  EXPECT_FALSE(fs::exists(copy.string() + "-journal"));
}

}  // namespace
}  // namespace kc::server::test
