// The client's own API client and realtime channel against the real server
// serving https and wss with a certificate from the test CA: login, the chat
// list, and a live "message.new" over wss. A client without the CA gets nowhere.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "api/client.hpp"
#include "e2e/demo_server.hpp"
#include "support/async.hpp"
#include "support/event_reader.hpp"
#include "support/environment.hpp"
#include "support/pty.hpp"
#include "support/test_tls.hpp"
#include "ws/realtime_channel.hpp"

namespace kc::test {
namespace {

namespace asio = boost::asio;

class TlsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    demo_ = std::make_unique<DemoServer>("tls", true);
    ASSERT_TRUE(demo_->listening()) << demo_->log();
    server_ = &demo_->server();
    url_ = demo_->url();
  }

  void TearDown() override { demo_.reset(); }

  std::unique_ptr<DemoServer> demo_;
  RealServer* server_ = nullptr;
  std::string url_;
};

TEST_F(TlsServerTest, TheClientLogsInAndGetsALiveMessageOverHttpsAndWss) {
  asio::thread_pool pool(2);
  ApiClientOptions trusting;
  trusting.extra_trust_anchors_pem = test_ca().certificate_pem();

  // Olga logs in over https and opens the realtime channel over wss.
  ApiClient olga(pool.get_executor(), url_, trusting);
  ASSERT_TRUE(log_in_demo_user(olga, "olga"));
  std::string direct_chat;
  ASSERT_TRUE(find_direct_chat(olga, direct_chat));

  RealtimeOptions channel_options;
  channel_options.extra_trust_anchors_pem = test_ca().certificate_pem();
  auto queue = std::make_shared<EventQueue>();
  auto [channel, events] = RealtimeChannel::create(pool.get_executor(), channel_options, queue);
  EventReader inbound(queue);
  channel->start(url_, olga.access_token());
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  // Ivan writes to her over https; the event reaches her channel over wss.
  ApiClient ivan(pool.get_executor(), url_, trusting);
  ASSERT_TRUE(log_in_demo_user(ivan, "ivan"));
  auto sent = run_async([&](asio::any_io_executor) { return ivan.send_message(direct_chat, "по защищённому каналу"); });
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_TRUE(sent->has_value());

  std::optional<protocol::Event> event;
  while ((event = inbound.next(10s)) && protocol::event_type(*event) != "message.new") {
  }
  ASSERT_TRUE(event) << "no message.new over wss";
  EXPECT_EQ(protocol::event_payload(*event)["text"], "по защищённому каналу");
  EXPECT_EQ(protocol::event_payload(*event)["id"], (**sent).id.text());
  EXPECT_EQ(protocol::event_payload(*event)["chat_id"], direct_chat);

  channel->stop();
  channel.reset();
  pool.join();
}

TEST_F(TlsServerTest, AClientWithoutTheCaReachesNothing) {
  asio::thread_pool pool(2);
  ApiClientOptions options;
  options.health_retry_delay = 1ms;
  ApiClient untrusting(pool.get_executor(), url_, options);
  EXPECT_FALSE(run_async([&](asio::any_io_executor) { return untrusting.health(); }));
  auto login = run_async([&](asio::any_io_executor) { return untrusting.login("olga", "olga-demo"); });
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind(), ApiError::Kind::Network);
  EXPECT_EQ(server_->log().find("POST /api/v1/auth/login"), std::string::npos) << server_->log();
}

// The client program itself: the test authority is trusted through
// MESSENGER_CA_FILE and only then; a file that cannot be read adds nothing.
TEST_F(TlsServerTest, TheClientProgramTrustsAPrivateAuthorityOnlyWhenMessengerCaFileNamesIt) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kc-ca-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path ca_file = dir / "team-ca.pem";
  std::ofstream(ca_file) << test_ca().certificate_pem();
  struct Case {
    std::optional<std::string> ca_file;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {ca_file.string(), true},
      {std::nullopt, false},
      {(dir / "missing.pem").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_file.value_or("unset"));
    std::filesystem::remove_all(dir / "data");
    ProcessOptions options;
    options.argv = {client_executable()};
    options.env["MESSENGER_SERVER_URL"] = url_;
    options.env["MESSENGER_DATA_DIR"] = (dir / "data").string();
    options.env["MESSENGER_CA_FILE"] = c.ca_file;
    options.separate_stderr = true;
    PtyProcess client(options);
    if (c.reaches) {
      EXPECT_TRUE(client.wait_for("логин: ", 20s)) << client.output() << client.error_output();
      client.interrupt();
    } else {
      EXPECT_TRUE(client.wait_for_stderr("ошибка: сервер недоступен\n", 30s)) << client.error_output();
      EXPECT_TRUE(client.wait_for("Нажмите Enter для выхода... ", 10s)) << client.output();
      client.send("\r");
    }
    EXPECT_TRUE(client.wait_exit(10s).has_value());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kc::test
