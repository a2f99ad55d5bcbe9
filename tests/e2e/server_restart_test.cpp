// The real client under a pseudo-terminal while the real server is stopped and
// started again on the same data directory and port: a saved session resumes
// without the login screen, and a client that stayed running gets live messages
// again once its realtime channel is back, also when the access token it began
// with has expired meanwhile.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "e2e/real_server.hpp"

namespace kc::test {
namespace {

class ServerRestartTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() /
            ("kc-restart-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(base_ / "client");
    ASSERT_TRUE(RealServer::seed_demo(server_dir()));
    server_ = std::make_unique<RealServer>(server_dir(), 0, serve_options_);
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  void TearDown() override {
    if (client_ && client_->running()) client_->interrupt();
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path server_dir() const { return base_ / "server"; }

  // Stops the server and starts it again on the same data and port.
  void restart_server() {
    const std::uint16_t port = server_->port();
    ASSERT_TRUE(server_->stop());
    server_ = std::make_unique<RealServer>(server_dir(), port, serve_options_);
    ASSERT_TRUE(server_->listening()) << server_->log();
    ASSERT_EQ(server_->port(), port);
  }

  std::unique_ptr<PtyProcess> start_client() {
    ProcessOptions options;
    options.argv = {kc::test::client_executable()};
    options.env["MESSENGER_SERVER_URL"] = server_->url();
    options.env["MESSENGER_DATA_DIR"] = (base_ / "client").string();
    options.separate_stderr = true;
    return std::make_unique<PtyProcess>(options);
  }

  // Logs in as olga through the login screen; returns at the chat list's prompt.
  void log_in_as_olga() {
    client_ = start_client();
    ASSERT_TRUE(client_->wait_for("логин: ", 20s)) << client_->output();
    client_->send("olga\r");
    ASSERT_TRUE(client_->wait_for("пароль: "));
    client_->send("olga-demo\r");
    ASSERT_TRUE(client_->wait_for("открыть чат: ", 20s)) << client_->output() << client_->error_output();
  }

  // Types a line and waits for the next chat screen prompt; what was shown after the line.
  std::string answer(const std::string& line) {
    std::size_t mark = client_->output_size();
    client_->send(line + "\r");
    EXPECT_TRUE(client_->wait_for("введите текст: ", 10s, mark)) << client_->output().substr(mark);
    return as_lines(client_->output().substr(mark));
  }

  // Ivan sends `text` to his direct chat with olga.
  void post_as_ivan(const std::string& text) {
    auto login = http_call(server_->port(), "POST", "/api/v1/auth/login", "",
                               R"({"username":"ivan","password":"ivan-demo"})");
    ASSERT_EQ(login.status, 200u) << login.body;
    const std::string token = login.json["tokens"]["access_token"];
    std::string chat_id;
    const HttpReply chats = http_call(server_->port(), "GET", "/api/v1/chats", token, "");
    for (const auto& item : chats.json["chats"]) {
      if (item["chat"]["type"] == "direct") chat_id = item["chat"]["id"];
    }
    ASSERT_FALSE(chat_id.empty());
    auto sent = http_call(server_->port(), "POST", "/api/v1/chats/" + chat_id + "/messages", token,
                              Json{{"text", text}}.dump());
    ASSERT_EQ(sent.status, 201u) << sent.body;
  }

  // Opens olga's direct chat with ivan from the chat list.
  void open_chat_with_ivan() {
    std::smatch match;
    const std::string list = as_lines(client_->output());
    ASSERT_TRUE(std::regex_search(list, match, std::regex("\\s(\\d+)\\. ivan[ \\[]"))) << list;
    answer(match[1].str());
  }

  // The event shows at the next redraw after it arrived; Enter asks for one.
  // What the last redraw showed.
  std::string redraw_until_shown(const std::string& line) {
    std::string shown;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         shown.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
      shown = answer("");
    }
    return shown;
  }

  std::vector<std::string> serve_options_;  // beyond the data directory and the address
  std::filesystem::path base_;
  std::unique_ptr<RealServer> server_;
  std::unique_ptr<PtyProcess> client_;
};

TEST_F(ServerRestartTest, ASavedSessionResumesStraightToTheChatListAfterTheServerRestarts) {
  log_in_as_olga();
  client_->interrupt();  // Ctrl+C keeps the session file
  ASSERT_EQ(client_->wait_exit(10s), 0) << client_->error_output();
  ASSERT_TRUE(std::filesystem::exists(base_ / "client" / "session.json"));

  restart_server();
  client_ = start_client();
  ASSERT_TRUE(client_->wait_for("открыть чат: ", 20s)) << client_->output() << client_->error_output();
  const std::string shown = as_lines(client_->output());
  EXPECT_NE(shown.find("проверка сессии...\nвход по сохранённой сессии\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("логин: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("|  @olga "), std::string::npos) << shown;
  EXPECT_NE(shown.find(". ivan [2]"), std::string::npos) << "the demo chats with their unread counts\n" << shown;
  EXPECT_EQ(client_->error_output(), "");
}

TEST_F(ServerRestartTest, ARunningClientGetsLiveMessagesAgainOnceItsRealtimeChannelIsBack) {
  log_in_as_olga();
  std::smatch match;
  const std::string list = as_lines(client_->output());
  ASSERT_TRUE(std::regex_search(list, match, std::regex("\\s(\\d+)\\. ivan[ \\[]"))) << list;
  answer(match[1].str());
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  restart_server();
  // The client's channel finds the server again after its back-off.
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  post_as_ivan("Сервер снова на месте");

  // The event shows at the next redraw after it arrived; Enter asks for one.
  const std::string line = "@ivan[прочитано]:Сервер снова на месте";
  std::string shown;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shown.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    shown = answer("");
  }
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
}

// Access tokens live a few seconds: the one the client's channel began with has
// expired by the time the server is back.
class ShortTokenServerRestartTest : public ServerRestartTest {
 protected:
  static constexpr int kAccessTtlSeconds = 3;
  ShortTokenServerRestartTest() { serve_options_ = {"--access-ttl", std::to_string(kAccessTtlSeconds)}; }
};

TEST_F(ShortTokenServerRestartTest, AClientStillInTheChatShowsAMessageSentAfterTheRestart) {
  log_in_as_olga();
  open_chat_with_ivan();
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  // The server itself says when the client's token has expired.
  const Json at_start = Json::parse(read_file(base_ / "client" / "session.json"), nullptr, false);
  ASSERT_TRUE(at_start.is_object());
  const std::string access = at_start["access_token"];
  bool expired = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3 * kAccessTtlSeconds);
       !expired && std::chrono::steady_clock::now() < deadline;) {
    expired = http_call(server_->port(), "GET", "/api/v1/users/me", access, "").status == 401;
    if (!expired) std::this_thread::sleep_for(100ms);  // the server's clock: no event to wait on
  }
  ASSERT_TRUE(expired) << "the access token outlived its lifetime";

  restart_server();
  // Refused once, renewed, and back without waiting out another back-off.
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 401")) << server_->log();
  ASSERT_TRUE(server_->wait_for_log("POST /api/v1/auth/refresh 200")) << server_->log();
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  ASSERT_NO_FATAL_FAILURE(post_as_ivan("Сообщение после перезапуска"));
  const std::string line = "@ivan[прочитано]:Сообщение после перезапуска";
  const std::string shown = redraw_until_shown(line);
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
  EXPECT_EQ(client_->error_output(), "");

  // The renewed pair was saved at once.
  const Json renewed = Json::parse(read_file(base_ / "client" / "session.json"), nullptr, false);
  ASSERT_TRUE(renewed.is_object());
  EXPECT_NE(renewed["refresh_token"], at_start["refresh_token"]);
  EXPECT_EQ(http_call(server_->port(), "GET", "/api/v1/users/me", renewed["access_token"], "").status, 200u);
}

}  // namespace
}  // namespace kc::test
