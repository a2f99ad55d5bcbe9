// The real client under a pseudo-terminal while the real server is stopped and
// started again on the same data directory and port: a saved session resumes
// without the login screen, and a client that stayed running gets live messages
// again once its realtime channel is back.
#include <gtest/gtest.h>

#include <random>
#include <regex>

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
    server_ = std::make_unique<RealServer>(server_dir(), 0);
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
    server_ = std::make_unique<RealServer>(server_dir(), port);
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

  auto login = http_exchange(server_->port(), "POST", "/api/v1/auth/login", "",
                             R"({"username":"ivan","password":"ivan-demo"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = login.body["tokens"]["access_token"];
  std::string chat_id;
  const Answer chats = http_exchange(server_->port(), "GET", "/api/v1/chats", token, "");
  for (const auto& item : chats.body["chats"]) {
    if (item["chat"]["type"] == "direct") chat_id = item["chat"]["id"];
  }
  ASSERT_FALSE(chat_id.empty());
  auto sent = http_exchange(server_->port(), "POST", "/api/v1/chats/" + chat_id + "/messages", token,
                            R"({"text":"Сервер снова на месте"})");
  ASSERT_EQ(sent.status, 201) << sent.body;

  // The event shows at the next redraw after it arrived; Enter asks for one.
  const std::string line = "@ivan[прочитано]:Сервер снова на месте";
  std::string shown;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shown.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    shown = answer("");
  }
  EXPECT_NE(shown.find(line), std::string::npos) << shown;
}

}  // namespace
}  // namespace kc::test
