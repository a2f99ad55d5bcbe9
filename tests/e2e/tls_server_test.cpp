// The client's own API client and realtime channel against the real server
// serving https and wss with a certificate from the test CA: login, the chat
// list, and a live "message.new" over wss. A client without the CA gets nowhere.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "api/client.hpp"
#include "e2e/real_server.hpp"
#include "support/async.hpp"
#include "support/event_reader.hpp"
#include "support/test_tls.hpp"
#include "ws/realtime_channel.hpp"

namespace kc::test {
namespace {

namespace asio = boost::asio;

class TlsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() /
            ("kc-tls-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(base_);
    const TlsIdentity& identity = localhost_identity();
    std::ofstream(base_ / "cert.pem") << identity.certificate_chain_pem;
    std::ofstream(base_ / "key.pem") << identity.private_key_pem;
    std::filesystem::permissions(base_ / "key.pem",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(RealServer::seed_demo(base_ / "server"));
    server_ = std::make_unique<RealServer>(
        base_ / "server", 0,
        std::vector<std::string>{"--tls-cert", (base_ / "cert.pem").string(), "--tls-key", (base_ / "key.pem").string()});
    ASSERT_TRUE(server_->listening()) << server_->log();
    url_ = "https://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(base_);
  }

  std::filesystem::path base_;
  std::unique_ptr<RealServer> server_;
  std::string url_;
};

TEST_F(TlsServerTest, TheClientLogsInAndGetsALiveMessageOverHttpsAndWss) {
  asio::thread_pool pool(2);
  ApiClientOptions trusting;
  trusting.extra_trust_anchors_pem = test_ca().certificate_pem();

  // Olga logs in over https and opens the realtime channel over wss.
  ApiClient olga(pool.get_executor(), url_, trusting);
  auto login = run_async([&](asio::any_io_executor) { return olga.login("olga", "olga-demo"); });
  ASSERT_TRUE(login.ok()) << login.error().text();
  const auto access = (*login)["tokens"]["access_token"].get<std::string>();
  const auto refresh = (*login)["tokens"]["refresh_token"].get<std::string>();
  olga.set_tokens(access, refresh);
  auto chats = run_async([&](asio::any_io_executor) { return olga.chats(); });
  ASSERT_TRUE(chats.ok()) << chats.error().text();
  std::string direct_chat;
  for (const protocol::ChatItem& item : *chats) {
    if (item.chat.type.equals("direct")) direct_chat = item.id();
  }
  ASSERT_FALSE(direct_chat.empty());

  RealtimeOptions channel_options;
  channel_options.extra_trust_anchors_pem = test_ca().certificate_pem();
  auto queue = std::make_shared<EventQueue>();
  auto [channel, events] = RealtimeChannel::create(pool.get_executor(), channel_options, queue);
  EventReader inbound(queue);
  channel->start(url_, olga.access_token());
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  // Ivan writes to her over https; the event reaches her channel over wss.
  ApiClient ivan(pool.get_executor(), url_, trusting);
  auto ivan_login = run_async([&](asio::any_io_executor) { return ivan.login("ivan", "ivan-demo"); });
  ASSERT_TRUE(ivan_login.ok()) << ivan_login.error().text();
  ivan.set_tokens((*ivan_login)["tokens"]["access_token"].get<std::string>(),
                  (*ivan_login)["tokens"]["refresh_token"].get<std::string>());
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

}  // namespace
}  // namespace kc::test
