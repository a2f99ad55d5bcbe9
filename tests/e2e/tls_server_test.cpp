// The client's own API client and realtime channel against the real server
// serving https and wss with a certificate from the test CA: login, the chat
// list, and a live "message.new" over wss. A client without the CA gets nowhere.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "e2e/demo_server.hpp"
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

}  // namespace
}  // namespace kc::test
