// The real client through HAProxy in front of two real server instances on one
// PostgreSQL database seeded with the demo data: a message another user sends
// through either instance shows in the open chat at the next redraw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "support/haproxy.hpp"
#include "support/http_call.hpp"
#include "support/postgres.hpp"
#include "util/json.hpp"
#include "support/needs_service.hpp"

namespace kc::test {
namespace {

using support::http_call;

class ClusterClientTest : public testing::Test {
 protected:
  void SetUp() override {
    KC_NEEDS(support::postgres_unavailable(), support::haproxy_unavailable());
    // The process id and a random number keep test runs at the same time out of each other's
    // folders.
    client_dir_ = std::filesystem::temp_directory_path() /
                  ("kc-cluster-client-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(client_dir_);
    database_ = std::make_unique<support::TestDatabase>();
    ProcessOptions seed;
    seed.argv = {KC_SERVER_EXE, "seed-demo"};
    seed.env["KALUMBATIRO_SERVER_DATABASE"] = database_->uri();
    // Seeding has to finish before the servers start, as both of them serve this one database.
    auto seeded = run_process(seed, std::nullopt);
    ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

    support::HaproxyOptions proxy;
    for (int i = 0; i < 2; ++i) {
      ProcessOptions options;
      // Port 0 lets the system pick a free port, so the two instances can't collide; the real
      // number is read from the log below.
      options.argv = {KC_SERVER_EXE, "serve", "--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1"};
      options.env["KALUMBATIRO_SERVER_DATABASE"] = database_->uri();
      options.separate_stderr = true;
      servers_.push_back(std::make_unique<PtyProcess>(options));
      ASSERT_TRUE(servers_.back()->wait_for_stderr(" (version ", 20s)) << servers_.back()->error_output();
      std::smatch match;
      // The match refers to characters of this string, so the log needs a name and must live as
      // long as the match is used.
      const std::string log = servers_.back()->error_output();
      // The space after the digits makes sure that the port number is complete and not cut off in
      // the middle of the output.
      ASSERT_TRUE(std::regex_search(log, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+) ")));
      ports_.push_back(static_cast<std::uint16_t>(std::stoi(match[1])));
      proxy.backends.push_back(ports_.back());
    }
    // The proxy comes last because it needs the ports of both servers.
    auto started = support::HaproxyProcess::start(proxy);
    ASSERT_TRUE(started) << started.error().message;
    proxy_ = std::move(*started);
  }

  // Stops things in the reverse of their start: the client, then the proxy, then the servers, each
  // of which must end with code 0. The database goes only when the fixture is destroyed, after the
  // servers have exited.
  void TearDown() override {
    if (client_ && client_->running()) client_->interrupt();
    client_.reset();
    proxy_.reset();
    for (auto& server : servers_) {
      server->interrupt();
      EXPECT_EQ(server->wait_exit(20s), 0) << server->error_output();
    }
    // The path is empty if the setup ended before choosing it, and then there is nothing to
    // remove.
    if (!client_dir_.empty()) std::filesystem::remove_all(client_dir_);
  }

  // Types a line and waits for the next text prompt; returns what was shown after the line.
  std::string answer(const std::string& line) {
    // Marks the end of the output so far, so that an earlier prompt doesn't count as the answer.
    std::size_t mark = client_->output_size();
    client_->send(line + "\r");
    EXPECT_TRUE(client_->wait_for("введите текст: ", 10s, mark)) << client_->output().substr(mark);
    return as_lines(client_->output().substr(mark));
  }

  // Declared first and so destroyed last, after the processes that use it.
  std::unique_ptr<support::TestDatabase> database_;
  std::vector<std::unique_ptr<PtyProcess>> servers_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<support::HaproxyProcess> proxy_;
  std::unique_ptr<PtyProcess> client_;
  std::filesystem::path client_dir_;
};

TEST_F(ClusterClientTest, AMessageSentThroughEitherInstanceShowsAtTheNextRedraw) {
  ProcessOptions options;
  options.argv = {client_executable()};
  // The client is told only the proxy's port and can't choose an instance itself.
  options.env["MESSENGER_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(proxy_->port());
  options.env["MESSENGER_DATA_DIR"] = client_dir_.string();
  options.separate_stderr = true;
  client_ = std::make_unique<PtyProcess>(options);
  ASSERT_TRUE(client_->wait_for("логин: ", 20s)) << client_->output();
  client_->send("olga\r");
  ASSERT_TRUE(client_->wait_for("пароль: "));
  client_->send("olga-demo\r");
  ASSERT_TRUE(client_->wait_for("открыть чат: ", 20s)) << client_->output() << client_->error_output();
  std::smatch match;
  const std::string list = as_lines(client_->output());
  // Reads ivan's number from the list instead of assuming an order. The space or bracket after the
  // name keeps a longer name from matching and allows for an unread count.
  ASSERT_TRUE(std::regex_search(list, match, std::regex("\\s(\\d+)\\. ivan[ \\[]"))) << list;
  answer(match[1].str());

  // Ivan writes through each instance in turn: whichever one holds Olga's
  // socket, one of the two messages comes from the other.
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    auto login = http_call(ports_[i], "POST", "/api/v1/auth/login", "", R"({"username":"ivan","password":"ivan-demo"})");
    ASSERT_EQ(login.status, 200u) << login.body;
    const std::string token = login.json["tokens"]["access_token"];
    std::string chat_id;
    const auto chats = http_call(ports_[i], "GET", "/api/v1/chats", token, "");
    for (const auto& item : chats.json["chats"]) {
      if (item["chat"]["type"] == "direct") chat_id = item["chat"]["id"];
    }
    // The number makes the two texts differ, so the message sent through the first instance can't
    // pass for the second.
    const std::string text = "через сервер " + std::to_string(i + 1);
    auto sent = http_call(ports_[i], "POST", "/api/v1/chats/" + chat_id + "/messages", token,
                          Json{{"text", text}}.dump());
    ASSERT_EQ(sent.status, 201u) << "instance " << i + 1 << " chat " << chat_id << ": " << sent.body;
    std::string shown;
    // The event arrives on its own time, so the screen is redrawn up to 50 times until the text
    // shows. The "]:" in front ties the match to a message line.
    for (int attempt = 0; attempt < 50 && shown.find("]:" + text) == std::string::npos; ++attempt) {
      shown = answer("");
    }
    EXPECT_NE(shown.find("@ivan[прочитано]:" + text), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace kc::test
