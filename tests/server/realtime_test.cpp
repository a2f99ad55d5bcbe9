// The WebSocket endpoint: authentication before the upgrade, who receives which
// event, live read marks, frame limits, revocation and shutdown.
#include <gtest/gtest.h>

#include <fstream>

#include "server_support.hpp"

namespace kc::server::test {
namespace {

ServeSettings quick_settings() {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.ws_login_check = 100ms;
  return settings;
}

class RealtimeTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.add_user("olga");
    server_.add_user("ivan");
    server_.add_user("masha");
    server_.add_user("petr");
    group_ = server_.group_chat("Команда", {"olga", "ivan", "masha"});
    olga_ = server_.login("olga");
    ivan_ = server_.login("ivan");
    masha_ = server_.login("masha");
    petr_ = server_.login("petr");
  }

  std::unique_ptr<WsClient> connect(const LoggedIn& who) {
    auto client = WsClient::connect(loop_, server_.port(), who.access);
    EXPECT_NE(client, nullptr);
    return client;
  }

  Json send(const LoggedIn& who, const std::string& text) {
    auto reply = server_.post("/api/v1/chats/" + group_ + "/messages", who.access, Json{{"text", text}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json;
  }

  // Waits for the next event of `type`, skipping others.
  static std::optional<Json> next_of(WsClient& client, const std::string& type) {
    for (;;) {
      auto event = client.next();
      if (!event) return std::nullopt;
      if ((*event)["type"] == type) return event;
    }
  }

  ServerFixture server_{quick_settings()};
  ClientLoop loop_;
  std::string group_;
  LoggedIn olga_, ivan_, masha_, petr_;
};

TEST_F(RealtimeTest, UnusableTokenIsRefusedWith401BeforeTheUpgrade) {
  for (const std::string& token : {std::string(), std::string("junk"), olga_.refresh, std::string(43, 'x')}) {
    unsigned status = 0;
    EXPECT_EQ(WsClient::connect(loop_, server_.port(), token, &status), nullptr);
    EXPECT_EQ(status, 401u) << token;
  }
}

// A client may send as soon as its upgrade is answered: by then the socket is
// subscribed, so nothing published after that answer passes it by.
TEST_F(RealtimeTest, AMessageSentRightAfterTheUpgradeAnswerArrives) {
  for (int i = 0; i < 20; ++i) {
    auto ivan = connect(ivan_);
    ASSERT_TRUE(ivan);
    Json sent = send(olga_, "сразу " + std::to_string(i));
    auto event = next_of(*ivan, "message.new");
    ASSERT_TRUE(event) << "attempt " << i;
    EXPECT_EQ((*event)["payload"], sent);
  }
}

TEST_F(RealtimeTest, NewMessageReachesEveryOtherMemberConnectionButNotTheSendersOwn) {
  auto olga_phone = connect(olga_);
  auto olga_laptop = connect(olga_);
  auto ivan = connect(ivan_);
  auto masha = connect(masha_);
  auto petr = connect(petr_);  // not a member

  Json sent = send(olga_, "привет всем");
  for (auto* member : {ivan.get(), masha.get()}) {
    auto event = member->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (Json{{"type", "message.new"}, {"payload", sent}}));
  }
  // Edits and deletions go to everyone in the chat, the author's connections included.
  auto edited = http_call(server_.port(), "PATCH", "/api/v1/messages/" + sent["id"].get<std::string>(), olga_.access,
                          R"({"text":"исправлено"})");
  auto removed = http_call(server_.port(), "DELETE", "/api/v1/messages/" + sent["id"].get<std::string>(), olga_.access);
  for (auto* member : {olga_phone.get(), olga_laptop.get(), ivan.get(), masha.get()}) {
    auto first = member->next();
    auto second = member->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (Json{{"type", "message.edited"}, {"payload", edited.json}}));
    EXPECT_EQ(*second, (Json{{"type", "message.deleted"}, {"payload", removed.json}}));
  }
  // Nothing else arrived anywhere: a marker event proves the queues are drained.
  // (Masha's message also moves her read mark past Olga's: Olga hears of that first.)
  send(masha_, "маркер");
  for (auto* c : {olga_phone.get(), olga_laptop.get(), ivan.get()}) {
    auto marker = c->next();
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["type"], "message.new");
    EXPECT_EQ((*marker)["payload"]["text"], "маркер");
  }
  // Masha's message also moved her read mark past Olga's message: Olga hears of that.
  for (auto* c : {olga_phone.get(), olga_laptop.get()}) {
    auto read = c->next();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["type"], "message.edited");
    EXPECT_EQ((*read)["payload"]["id"], sent["id"]);
    EXPECT_EQ((*read)["payload"]["is_read"], true);
  }
  EXPECT_FALSE(olga_phone->next(100ms));
  EXPECT_EQ(olga_laptop->pending() + ivan->pending() + masha->pending() + petr->pending(), 0u);
  EXPECT_FALSE(petr->next(100ms));
}

TEST_F(RealtimeTest, ReadMarkSendsTheSendersLastMessagesBackAsEditedWithIsRead) {
  auto olga = connect(olga_);
  std::vector<Json> sent;
  for (int i = 1; i <= 32; ++i) sent.push_back(send(olga_, "сообщение " + std::to_string(i)));
  EXPECT_FALSE(olga->next(50ms));  // her own messages do not come back as new

  ASSERT_EQ(server_.post("/api/v1/chats/" + group_ + "/read", ivan_.access, Json::object()).status, 200u);
  for (int i = 2; i < 32; ++i) {  // the last 30 of them
    auto event = olga->next();
    ASSERT_TRUE(event) << i;
    EXPECT_EQ((*event)["type"], "message.edited");
    EXPECT_EQ((*event)["payload"]["id"], sent[i]["id"]);
    EXPECT_EQ((*event)["payload"]["is_read"], true);
    EXPECT_EQ((*event)["payload"]["send_status"], "read");
  }
  // Reading again with nothing new sends nothing.
  ASSERT_EQ(server_.post("/api/v1/chats/" + group_ + "/read", ivan_.access, Json::object()).status, 200u);
  EXPECT_FALSE(olga->next(100ms));
}

TEST_F(RealtimeTest, BinaryFramesAndOversizedFramesCloseTheConnection) {
  auto binary = connect(olga_);
  binary->send_binary("\x01\x02");
  EXPECT_EQ(binary->wait_closed(), 1003u);  // unsupported data

  auto big = connect(olga_);
  big->send_text(std::string(65 * 1024, 'x'));
  EXPECT_EQ(big->wait_closed(), 1009u);  // message too big

  // Presence frames, unknown types and non-JSON text are taken quietly.
  auto fine = connect(olga_);
  fine->send_text(R"({"payload":{"reason":"console"},"type":"presence.active"})");
  fine->send_text(R"({"type":"typing.start","payload":{}})");
  fine->send_text("not json");
  fine->send_text(std::string(60 * 1024, ' ') + "{}");
  Json sent = send(ivan_, "после");
  auto event = fine->next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["id"], sent["id"]);
}

TEST_F(RealtimeTest, NewPasswordClosesOpenSocketsAtTheNextCheckWhileExpiryDoesNot) {
  auto ivan = connect(ivan_);
  auto olga = connect(olga_);
  server_.advance(std::chrono::seconds(3600));  // both access tokens expired; sockets stay
  ASSERT_TRUE(server_.store().users().set_password_hash("olga", "$argon2id$replaced"));
  EXPECT_EQ(olga->wait_closed(), 1008u);  // policy violation
  EXPECT_FALSE(ivan->wait_closed(300ms));
  server_.advance(-std::chrono::seconds(3600));
  Json sent = send(masha_, "ещё здесь");
  auto event = ivan->next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["id"], sent["id"]);
}

// A member that stops reading is dropped once its frames back up (1013, try
// again later); the others get every message in order and nobody waits for it.
TEST(SlowReaderTest, AClientThatStopsReadingIsDroppedWhileOthersGetEveryMessage) {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.ws_queue_limit = 8;
  settings.http.request_timeout = 500ms;  // also the closing handshake's limit
  ServerFixture server(settings);
  for (const char* name : {"olga", "ivan", "masha"}) server.add_user(name);
  const std::string group = server.group_chat("Команда", {"olga", "ivan", "masha"});
  const LoggedIn olga = server.login("olga"), ivan = server.login("ivan"), masha = server.login("masha");

  RawConnection stalled(server.port(), 4096);
  ASSERT_TRUE(stalled.upgrade_to_websocket(masha.access)) << stalled.received();
  ClientLoop loop;
  auto reader = WsClient::connect(loop, server.port(), ivan.access);
  ASSERT_NE(reader, nullptr);

  // 16 KB frames, well over what the server's socket send buffer can grow to,
  // so the frames back up in the server whatever the kernel's settings.
  std::size_t send_buffer_limit = 4 << 20;
  if (std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem"); limits) {
    std::size_t least = 0, initial = 0;
    limits >> least >> initial >> send_buffer_limit;
  }
  std::string filler;
  for (int i = 0; i < 4000; ++i) filler += "\U0001F600";
  const int kMessages = static_cast<int>(send_buffer_limit / filler.size()) + 100;
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    auto reply = server.post("/api/v1/chats/" + group + "/messages", olga.access,
                             Json{{"text", std::to_string(i) + " " + filler}});
    ASSERT_EQ(reply.status, 201u) << reply.body;
    ids.push_back(reply.json["id"].get<std::string>());
  }
  for (int i = 0; i < kMessages; ++i) {
    auto event = reader->next();
    ASSERT_TRUE(event) << "message " << i;
    EXPECT_EQ((*event)["payload"]["id"], ids[static_cast<std::size_t>(i)]) << "message " << i;
  }

  EXPECT_TRUE(stalled.closed_within(5s));
  EXPECT_NE(stalled.received().find("\x88\x02\x03\xf5"), std::string::npos) << "a close frame with 1013";
  EXPECT_LT(stalled.received().size(), static_cast<std::size_t>(kMessages) * filler.size()) << "it was not sent everything";
  // The frame that overflowed its queue and those waiting in it are counted.
  const std::string figures = server.instance().metrics().render();
  const std::string dropped = "kalumbatiro_dropped_frames_total ";
  const std::size_t at = figures.find("\n" + dropped);
  ASSERT_NE(at, std::string::npos) << figures;
  EXPECT_GT(std::stoul(figures.substr(at + 1 + dropped.size())), settings.http.ws_queue_limit);
}

TEST_F(RealtimeTest, StoppingTheServerSaysGoingAway) {
  auto olga = connect(olga_);
  auto ivan = connect(ivan_);
  server_.stop();
  EXPECT_EQ(olga->wait_closed(), 1001u);
  EXPECT_EQ(ivan->wait_closed(), 1001u);
}

}  // namespace
}  // namespace kc::server::test
