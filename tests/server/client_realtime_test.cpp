// The real client executable under a pseudo-terminal, sitting in a chat, against
// the in-process server whose clock the test moves forward: once its access
// token has expired and its realtime connection is cut, the channel comes back
// with a renewed token; once its login is revoked, the channel stops trying and
// the next send says the client is not authorised.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server_support.hpp"
#include "support/environment.hpp"
#include "support/pty.hpp"

namespace kc::server::test {
namespace {

using kc::test::ProcessOptions;
using kc::test::PtyProcess;

// The server's request log, line by line, for a test to wait on.
class RequestLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }

  // Waits until `count` lines contain `text`.
  bool wait_for(std::string_view text, std::size_t count = 1, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(text) >= count; });
  }

  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::size_t count_locked(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

Json read_session(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), nullptr,
                     false);
}

constexpr std::string_view kUpgraded = "GET /api/v1/ws 101";
constexpr std::string_view kUpgradeRefused = "GET /api/v1/ws 401";

class ClientRealtimeTest : public testing::Test {
 protected:
  ClientRealtimeTest() {
    server.add_user("olga", "olga-password", "Ольга");
    server.add_user("ivan", "ivan-password", "Иван");
    chat_id = server.direct_chat("olga", "ivan");
    options.argv = {kc::test::client_executable()};
    options.env["MESSENGER_SERVER_URL"] = url;
    options.env["MESSENGER_DATA_DIR"] = client_dir.path().string();
    options.separate_stderr = true;
  }

  static ServeSettings logged_settings(RequestLog& log) {
    ServeSettings settings = ServerFixture::fixture_settings();
    settings.http.log = log.sink();
    // A revoked login's socket is closed within this.
    settings.http.ws_login_check = 100ms;
    return settings;
  }

  // Logs in as olga and opens her chat with ivan, the only one in the list;
  // returns at the chat screen's prompt once the realtime channel is up.
  void open_chat(PtyProcess& client) {
    ASSERT_TRUE(client.wait_for("логин: ", 20s)) << client.output() << client.error_output();
    client.send("olga\r");
    ASSERT_TRUE(client.wait_for("пароль: "));
    client.send("olga-password\r");
    ASSERT_TRUE(client.wait_for("открыть чат: ", 20s)) << client.output() << client.error_output();
    const std::size_t mark = client.output_size();
    client.send("1\r");
    ASSERT_TRUE(client.wait_for("введите текст: ", 20s, mark)) << client.output() << client.error_output();
    ASSERT_TRUE(log.wait_for(kUpgraded)) << log.all();
  }

  void post_as_ivan(const std::string& text) {
    const LoggedIn ivan = server.login("ivan", "ivan-password");
    ASSERT_EQ(server.post("/api/v1/chats/" + chat_id + "/messages", ivan.access, Json{{"text", text}}).status, 201u);
  }

  // The chat screen applies the events that have arrived when it redraws, which
  // Enter asks for; true once `text` is on a redrawn screen.
  static bool redraw_until_shown(PtyProcess& client, std::string_view text) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      const std::size_t mark = client.output_size();
      client.send("\r");
      if (!client.wait_for("введите текст: ", 10s, mark)) return false;
      if (client.output().find(text, mark) != std::string::npos) return true;
    }
    return false;
  }

  RequestLog log;  // outlives the server that writes to it
  ServerFixture server{logged_settings(log)};
  TempDir client_dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const std::filesystem::path session_file = client_dir.path() / "session.json";
  std::string chat_id;
  ProcessOptions options;
};

TEST_F(ClientRealtimeTest, AfterTheAccessTokenExpiredACutChannelComesBackWithARenewedTokenAndShowsNewMessages) {
  PtyProcess client(options);
  ASSERT_NO_FATAL_FAILURE(open_chat(client));
  const Json at_login = read_session(session_file);
  ASSERT_TRUE(at_login.is_object());

  // Past the access token's lifetime, well within the refresh token's; then a
  // restart cuts the realtime connection.
  server.advance(std::chrono::seconds(901));
  server.restart_on_same_port();

  // The first attempt meets the expired token; one renewal, and the next
  // attempt carries the new token.
  ASSERT_TRUE(log.wait_for(kUpgradeRefused)) << log.all();
  ASSERT_TRUE(log.wait_for("POST /api/v1/auth/refresh 200")) << log.all();
  ASSERT_TRUE(log.wait_for(kUpgraded, 2)) << log.all();

  ASSERT_NO_FATAL_FAILURE(post_as_ivan("Снова на связи"));
  EXPECT_TRUE(redraw_until_shown(client, "Снова на связи")) << client.output();
  EXPECT_EQ(client.error_output(), "");

  // The renewed pair was saved at once, in the same form.
  const Json renewed = read_session(session_file);
  ASSERT_TRUE(renewed.is_object());
  EXPECT_NE(renewed["refresh_token"], at_login["refresh_token"]);
  EXPECT_EQ(renewed["user"], at_login["user"]);
  EXPECT_EQ(renewed["server_url"], at_login["server_url"]);
  EXPECT_EQ(server.get("/api/v1/users/me", renewed["access_token"]).status, 200u);

  client.interrupt();
  EXPECT_EQ(client.wait_exit(10s), 0) << client.error_output();
}

TEST_F(ClientRealtimeTest, ARevokedLoginStopsTheReconnectsSilentlyAndTheNextSendSaysNotAuthorised) {
  PtyProcess client(options);
  ASSERT_NO_FATAL_FAILURE(open_chat(client));

  // A new password ends every login of olga, her open socket included.
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  auto hash = hasher.hash("another-password");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(server.store().users().set_password_hash("olga", *hash).ok());

  // The channel comes back, is refused, and its renewal is refused too.
  ASSERT_TRUE(log.wait_for(kUpgradeRefused)) << log.all();
  ASSERT_TRUE(log.wait_for("POST /api/v1/auth/refresh 401")) << log.all();
  const std::size_t shown = client.output_size();

  // Nothing more: the back-off would have tried again within three seconds.
  EXPECT_FALSE(log.wait_for("GET /api/v1/ws", 3, 3s)) << log.all();
  EXPECT_EQ(client.output_size(), shown) << "no new screen text\n" << client.output().substr(shown);
  EXPECT_EQ(client.error_output(), "");

  // The user learns it at the next action, as before.
  client.send("привет\r");
  EXPECT_TRUE(client.wait_for_stderr("ошибка отправки: не авторизован\n")) << client.error_output();
  EXPECT_TRUE(client.wait_for("введите текст: ", 10s, shown)) << client.output().substr(shown);

  client.interrupt();
  EXPECT_EQ(client.wait_exit(10s), 0) << client.error_output();
}

}  // namespace
}  // namespace kc::server::test
