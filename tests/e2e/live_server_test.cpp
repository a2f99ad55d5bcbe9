// Two real clients under two pseudo-terminals against the real server, seeded
// with the demo data: messages, live read marks, edits and deletions.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "e2e/real_server.hpp"
#include "util/json.hpp"

namespace kc::test {
namespace {

class LiveServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() /
            ("kc-live-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(base_);
    auto seeded = run_process({{KC_SERVER_EXE, "seed-demo", "--data", (base_ / "server").string()}}, std::nullopt);
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

    ProcessOptions options;
    options.argv = {KC_SERVER_EXE, "serve", "--data", (base_ / "server").string(), "--listen", "127.0.0.1:0"};
    options.separate_stderr = true;
    server_ = std::make_unique<PtyProcess>(options);
    ASSERT_TRUE(server_->wait_for_stderr(" (version ", 20s)) << server_->error_output();
    std::smatch match;
    std::string log = server_->error_output();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+) ")));
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  void TearDown() override {
    for (auto* client : {olga_.get(), ivan_.get()}) {
      if (client != nullptr && client->running()) client->interrupt();
    }
    olga_.reset();
    ivan_.reset();
    if (server_) {
      server_->interrupt();
      EXPECT_EQ(server_->wait_exit(20s), 0) << server_->error_output();
    }
    std::filesystem::remove_all(base_);
  }

  std::unique_ptr<PtyProcess> logged_in(const std::string& name, const std::string& password) {
    ProcessOptions options;
    options.argv = {kc::test::client_executable()};
    options.env["MESSENGER_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(port_);
    options.env["MESSENGER_DATA_DIR"] = (base_ / name).string();
    options.separate_stderr = true;
    auto client = std::make_unique<PtyProcess>(options);
    EXPECT_TRUE(client->wait_for("логин: ", 20s)) << client->output();
    client->send(name + "\r");
    EXPECT_TRUE(client->wait_for("пароль: "));
    client->send(password + "\r");
    EXPECT_TRUE(client->wait_for("открыть чат: ")) << client->output() << client->error_output();
    return client;
  }

  // Opens the chat whose list line shows `title`; returns at the text prompt.
  void open_chat(PtyProcess& client, const std::string& title) {
    std::string shown = as_lines(client.output());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(shown, match, std::regex("\\s(\\d+)\\. " + title + "[ \\[]"))) << shown;
    answer(client, match[1].str());
  }

  // Types a line and waits for the next text prompt; returns what was shown after the line.
  std::string answer(PtyProcess& client, const std::string& line) {
    std::size_t mark = client.output_size();
    client.send(line + "\r");
    EXPECT_TRUE(client.wait_for("введите текст: ", 10s, mark)) << client.output().substr(mark);
    return as_lines(client.output().substr(mark));
  }

  std::filesystem::path base_;
  std::unique_ptr<PtyProcess> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PtyProcess> olga_, ivan_;
};

TEST_F(LiveServerTest, TwoClientsExchangeMessagesWithLiveReadMarksEditsAndDeletions) {
  olga_ = logged_in("olga", "olga-demo");
  ivan_ = logged_in("ivan", "ivan-demo");
  EXPECT_NE(olga_->output().find("ivan [2]"), std::string::npos) << "demo unread messages";

  open_chat(*olga_, "ivan");
  std::string sent = answer(*olga_, "Привет из теста");
  EXPECT_NE(sent.find("@olga[не прочитано]:Привет из теста"), std::string::npos) << sent;

  // Ivan opens the chat: he sees the message under Olga's name, and the server
  // tells Olga's open chat that it was read.
  std::size_t mark = ivan_->output_size();
  open_chat(*ivan_, "olga");
  std::string ivan_screen = as_lines(ivan_->output().substr(mark));
  EXPECT_NE(ivan_screen.find("@olga[прочитано]:Привет из теста"), std::string::npos) << ivan_screen;

  // Olga presses Enter: the pending read mark shows without reloading the chat.
  std::string redrawn;
  for (int attempt = 0; attempt < 50; ++attempt) {
    redrawn = answer(*olga_, "");
    if (redrawn.find("@olga[прочитано]:Привет из теста") != std::string::npos) break;
  }
  EXPECT_NE(redrawn.find("@olga[прочитано]:Привет из теста"), std::string::npos) << redrawn;

  // A message sent while Ivan is in the chat shows after he presses Enter.
  answer(*olga_, "Второе сообщение");
  std::string seen;
  for (int attempt = 0; attempt < 50; ++attempt) {
    seen = answer(*ivan_, "");
    if (seen.find("@olga[прочитано]:Второе сообщение") != std::string::npos) break;
  }
  EXPECT_NE(seen.find("@olga[прочитано]:Второе сообщение"), std::string::npos) << seen;

  // Olga edits and deletes through the API; Ivan's open chat follows.
  auto login = http_call(port_, "POST", "/api/v1/auth/login", "", R"({"username":"olga","password":"olga-demo"})");
  ASSERT_EQ(login.status, 200u);
  std::string token = login.json["tokens"]["access_token"];
  std::string chat_id;
  HttpReply chats = http_call(port_, "GET", "/api/v1/chats", token, "");
  for (const auto& item : chats.json["chats"]) {
    if (item["chat"]["type"] == "direct") chat_id = item["chat"]["id"];
  }
  auto history = http_call(port_, "GET", "/api/v1/chats/" + chat_id + "/messages?limit=2", token, "").json["messages"];
  ASSERT_EQ(history.size(), 2u);
  std::string first_id = history[0]["id"], second_id = history[1]["id"];
  EXPECT_EQ(http_call(port_, "PATCH", "/api/v1/messages/" + first_id, token, R"({"text":"Привет, исправлено"})").status,
            200);
  EXPECT_EQ(http_call(port_, "DELETE", "/api/v1/messages/" + second_id, token, "").status, 200u);
  std::string after;
  for (int attempt = 0; attempt < 50; ++attempt) {
    after = answer(*ivan_, "");
    // (The demo history already holds one deleted message of Olga's.)
    if (after.find("Привет, исправлено") != std::string::npos && after.find("Второе сообщение") == std::string::npos) {
      break;
    }
  }
  EXPECT_NE(after.find("@olga[прочитано]:Привет, исправлено"), std::string::npos) << after;
  // The demo's deleted message and now the second one.
  std::size_t deleted_lines = 0;
  for (std::size_t at = 0; (at = after.find("@olga[прочитано]:сообщение удалено", at)) != std::string::npos; ++at) {
    ++deleted_lines;
  }
  EXPECT_EQ(deleted_lines, 2u) << after;
  EXPECT_EQ(after.find("Второе сообщение"), std::string::npos) << after;
}

}  // namespace
}  // namespace kc::test
