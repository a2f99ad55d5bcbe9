// The Windows build, kalumbatiro-console.exe, under Wine against a loopback server
// running natively here. Wine gives a program a console when its standard input
// is a terminal; standard output goes to a pipe, where its bytes arrive exactly
// (Wine's own terminal output wraps text in cursor moves).
// Runs when KC_WINDOWS_CLIENT names the .exe and KC_WINE the Wine loader, as the
// test command's Windows phase sets them; skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "e2e/e2e_support.hpp"
#include "support/loopback_proxy.hpp"
#include "main/entry.hpp"

namespace kc::test {
namespace {

namespace fs = std::filesystem;

const Json kOlga = {{"id", "u-olga"}, {"username", "olga"}, {"first_name", "Ольга"},
                    {"profile", {{"город", "Казань"}, {"about", "строка\tс табуляцией"}}}};
const Json kIvan = {{"id", "u-ivan"}, {"username", "ivan"}};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The same folder as Wine's Windows programs see it: drive Z: is the host's root.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

class WineClientTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    if (environment("KC_WINDOWS_CLIENT").empty() || environment("KC_WINE").empty()) return;
    // A running wineserver with no stream of ours: one started by a client below
    // would outlive it and hold the client's pipes open.
    fs::path server = fs::path(environment("KC_WINE")).parent_path() / "wineserver64";
    if (!fs::exists(server)) server = "wineserver";
    // It answers non-zero when a server is running already, which is as good.
    std::string command = "'" + server.string() + "' -p </dev/null >/dev/null 2>&1";
    (void)std::system(command.c_str());
  }

  void SetUp() override {
    ClientTest::SetUp();
    if (environment("KC_WINDOWS_CLIENT").empty() || environment("KC_WINE").empty()) {
      GTEST_SKIP() << "KC_WINDOWS_CLIENT and KC_WINE are not set: no Windows build to run";
    }
    server_ = std::make_unique<ScriptedMessenger>();
    seed(*server_);
  }

  static void seed(ScriptedMessenger& server) {
    server.add_user("olga", "пароль-olga", kOlga);
    server.add_user("ivan", "ivan-demo", kIvan);
    server.set_chats({
        Json{{"chat", {{"id", "c1"}, {"type", "direct"}}}, {"peer", kIvan}, {"unread_count", 2},
             {"last_message", {{"text", "Захвати заметки"}}}},
        Json{{"chat", {{"id", "c2"}, {"type", "group"}, {"title", "Проект «Север»"}}}, {"unread_count", 0},
             {"last_message", {{"text", "Смотрю сейчас."}}}},
    });
    server.set_members("c2", {Json{{"user", kIvan}}});
    server.set_messages("c2", {Json{{"id", "m1"}, {"chat_id", "c2"}, {"sender_id", "u-ivan"},
                                    {"text", "Привет из Linux"}}});
  }

  std::unique_ptr<PtyProcess> start_windows_client(
      const std::string& server_url, const std::map<std::string, std::optional<std::string>>& extra_environment = {}) {
    ProcessOptions options;
    options.argv = {environment("KC_WINE"), environment("KC_WINDOWS_CLIENT")};
    options.env = extra_environment;
    options.env["MESSENGER_SERVER_URL"] = server_url;
    options.env["MESSENGER_DATA_DIR"] = windows_path(data_dir_);
    options.env["WINEDEBUG"] = "-all";
    options.separate_stdout = true;
    options.separate_stderr = true;
    options.keep_carriage_return = true;
    return std::make_unique<PtyProcess>(options);
  }

  // Presses a key that ends the program (Enter at the exit prompt, Ctrl+C), again
  // while the console has not taken it; returns the exit code.
  static std::optional<int> end_with(PtyProcess& client, std::string_view key) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      client.send(key);
      if (std::optional<int> code = client.wait_exit(3s)) return code;
    }
    return client.wait_exit(5s);
  }

  // Logs in as olga with the hidden password; returns at the chat list prompt.
  // Wine's console can drop what is typed while it is still taking the terminal
  // over, so the name is typed again while the password prompt does not come.
  void log_in(PtyProcess& client) {
    ASSERT_TRUE(client.wait_for_stdout("логин: ", 60s)) << client.standard_output() << client.error_output();
    bool asked_for_password = false;
    for (int attempt = 0; attempt < 5 && !asked_for_password; ++attempt) {
      client.send("olga\r");
      asked_for_password = client.wait_for_stdout("пароль: ", 4s);
    }
    ASSERT_TRUE(asked_for_password) << client.standard_output();
    client.send("пароль-olga\r");
    ASSERT_TRUE(client.wait_for_stdout("открыть чат: ", 20s)) << client.standard_output() << client.error_output();
  }

  // Types a line once (a message must not go out twice) and waits for `prompt`
  // to show again after it.
  void answer(PtyProcess& client, std::string_view line, std::string_view prompt) {
    std::size_t mark = client.standard_output().size();
    client.send(std::string(line) + "\r");
    ASSERT_TRUE(client.wait_for_stdout(prompt, 20s, mark)) << client.standard_output().substr(mark);
  }

  std::unique_ptr<ScriptedMessenger> server_;
};

const std::string kChatList =
    "|  Чаты                       |\n"
    "|  @olga                       |\n"
    "+-----------------------------+\n"
    "\n"
    "   1. ivan [2] — Захвати заметки\n"
    "   2. Проект «Север» — Смотрю сейчас.\n"
    "\n"
    "номер = открыть | r = обновить | 0 = выход\n"
    "\n"
    "открыть чат: ";

TEST_F(WineClientTest, LogsInWithAHiddenPasswordShowsCyrillicExactlySendsAndQuits) {
  auto client = start_windows_client(server_->url());
  log_in(*client);
  const std::string shown = client->standard_output();
  EXPECT_TRUE(shown.ends_with(kChatList)) << shown;
  // The password is echoed nowhere: neither by the program nor by the console.
  EXPECT_EQ(shown.find("пароль-olga"), std::string::npos);
  EXPECT_EQ(client->output().find("пароль-olga"), std::string::npos) << client->output();

  answer(*client, "2", "введите текст: ");
  EXPECT_NE(client->standard_output().find("@ivan[прочитано]:Привет из Linux\n"), std::string::npos)
      << client->standard_output();
  answer(*client, "Привет из Windows", "введите текст: ");
  ASSERT_EQ(server_->requests_to("POST", "/api/v1/chats/c2/messages").size(), 1u);
  EXPECT_EQ(Json::parse(server_->requests_to("POST", "/api/v1/chats/c2/messages")[0].body),
            (Json{{"text", "Привет из Windows"}}));

  answer(*client, "/back", "открыть чат: ");
  answer(*client, "0", EXIT_PROMPT);
  EXPECT_EQ(end_with(*client, "\r"), 0) << client->standard_output() << client->error_output();
  EXPECT_FALSE(fs::exists(session_file()));
}

TEST_F(WineClientTest, SessionFileIsByteIdenticalToTheLinuxBuildsAndIsResumed) {
  // The Linux build logs in first; Ctrl+C at the chat list keeps its session file.
  auto linux_client = start_client(server_->url());
  ASSERT_TRUE(linux_client->wait_for("логин: ", 20s)) << linux_client->output();
  linux_client->send("olga\r");
  ASSERT_TRUE(linux_client->wait_for("пароль: "));
  linux_client->send("пароль-olga\r");
  ASSERT_TRUE(linux_client->wait_for("открыть чат: ")) << linux_client->output();
  linux_client->send("\x03");
  ASSERT_EQ(linux_client->wait_exit(), 0);
  const std::string linux_file = read_file(session_file());
  ASSERT_FALSE(linux_file.empty());
  fs::remove(session_file());

  // A fresh server on the same port issues the same tokens to the same login.
  const std::string url = server_->url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  server_->stop();
  server_.reset();
  server_ = std::make_unique<ScriptedMessenger>(port);
  seed(*server_);
  ASSERT_EQ(server_->url(), url);

  auto client = start_windows_client(url);
  log_in(*client);
  // Ctrl+C at the chat list ends the program at once, keeping the session.
  EXPECT_EQ(end_with(*client, "\x03"), 0) << client->standard_output() << client->error_output();
  EXPECT_EQ(client->standard_output().find("Нажмите Enter"), std::string::npos);
  EXPECT_EQ(read_file(session_file()), linux_file);

  // The next start resumes that session without the login screen, and Ctrl+C ends it.
  auto again = start_windows_client(url);
  ASSERT_TRUE(again->wait_for_stdout("открыть чат: ", 60s)) << again->standard_output() << again->error_output();
  EXPECT_EQ(again->standard_output().find("логин: "), std::string::npos);
  EXPECT_TRUE(again->standard_output().ends_with(kChatList)) << again->standard_output();
  EXPECT_EQ(end_with(*again, "\x03"), 0) << again->standard_output() << again->error_output();
  EXPECT_EQ(read_file(session_file()), linux_file);
}

TEST_F(WineClientTest, TakesTheProxyFromItsEnvironment) {
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  const std::string server = server_->url();
  auto client = start_windows_client(server, {{"http_proxy", proxy.url()}});
  log_in(*client);
  const std::string absolute = "http" + server.substr(server.find("://")) + "/api/v1/";
  EXPECT_TRUE(proxy.wait_for_log("POST " + absolute + "auth/login")) << proxy.log();
  EXPECT_TRUE(proxy.wait_for_log("GET " + absolute + "chats")) << proxy.log();
  // The realtime connection: a tunnel.
  EXPECT_TRUE(proxy.wait_for_log("CONNECT " + server.substr(server.find("://") + 3), 20s)) << proxy.log();
  EXPECT_EQ(end_with(*client, "\x03"), 0) << client->standard_output() << client->error_output();
}

}  // namespace
}  // namespace kc::test
