// Several server instances on one PostgreSQL database, in this process: live
// events cross instances, every socket gets every event once and in history
// order, and a cut listening connection never leaves a socket silently behind.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <set>

#include "server_support.hpp"
#include "support/needs_service.hpp"

namespace kc::server::test {
namespace {

class ClusterTest : public testing::Test {
 protected:
  static constexpr int SEND_BURST = 20;

  void SetUp() override {
    KC_NEEDS(support::postgres_unavailable());
    database_ = std::make_unique<support::TestDatabase>();
    ServeSettings settings = ServerFixture::fixture_settings();
    settings.database = database_->uri();
    // Long enough that a test sees the instance while it is not listening.
    settings.events_listener.retry_delay = 1500ms;
    settings.http.ws_login_check = 100ms;
    // Slow enough to refill nothing while a test runs.
    settings.send_limits.per_second = 0.01;
    settings.send_limits.burst = SEND_BURST;
    first_ = std::make_unique<ServerFixture>(settings);
    second_ = std::make_unique<ServerFixture>(settings);
  }

  void TearDown() override {
    second_.reset();
    first_.reset();
  }

  ServerFixture& on(std::size_t instance) { return instance % 2 == 0 ? *first_ : *second_; }

  std::unique_ptr<WsClient> connect(std::size_t instance, const LoggedIn& who) {
    auto client = WsClient::connect(loop_, on(instance).port(), who.access);
    EXPECT_NE(client, nullptr);
    return client;
  }

  // Runs `sql` on the test's database.
  void run_sql(const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
        PQconnectdb(("dbname=" + database_->name()).c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(connection.get());
  }

  // The next event of `type`, skipping others.
  static std::optional<Json> next_of(WsClient& client, const std::string& type) {
    for (;;) {
      auto event = client.next();
      if (!event || (*event)["type"] == type) return event;
    }
  }

  std::unique_ptr<support::TestDatabase> database_;
  std::unique_ptr<ServerFixture> first_;
  std::unique_ptr<ServerFixture> second_;
  ClientLoop loop_;
};

TEST_F(ClusterTest, MessagesEditsDeletionsAndReadMarksArriveLiveOnTheOtherInstance) {
  first_->add_user("olga");
  first_->add_user("ivan");
  const std::string chat = first_->direct_chat("olga", "ivan");
  const LoggedIn olga = first_->login("olga");
  const LoggedIn ivan = second_->login("ivan");
  auto olga_socket = connect(0, olga);
  auto ivan_socket = connect(1, ivan);
  ASSERT_TRUE(olga_socket && ivan_socket);

  auto sent = first_->post("/api/v1/chats/" + chat + "/messages", olga.access, Json{{"text", "привет"}});
  ASSERT_EQ(sent.status, 201u) << sent.body;
  auto arrived = ivan_socket->next();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, (Json{{"type", "message.new"}, {"payload", sent.json}}));

  const std::string target = "/api/v1/messages/" + sent.json["id"].get<std::string>();
  auto edited = http_call(first_->port(), "PATCH", target, olga.access, R"({"text":"исправлено"})");
  auto removed = http_call(first_->port(), "DELETE", target, olga.access);
  ASSERT_EQ(edited.status, 200u);
  ASSERT_EQ(removed.status, 200u);
  for (auto* socket : {ivan_socket.get(), olga_socket.get()}) {
    auto first = socket->next();
    auto second = socket->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (Json{{"type", "message.edited"}, {"payload", edited.json}}));
    EXPECT_EQ(*second, (Json{{"type", "message.deleted"}, {"payload", removed.json}}));
  }

  auto again = first_->post("/api/v1/chats/" + chat + "/messages", olga.access, Json{{"text", "ещё"}});
  ASSERT_TRUE(next_of(*ivan_socket, "message.new"));
  ASSERT_EQ(second_->post("/api/v1/chats/" + chat + "/read", ivan.access, Json::object()).status, 200u);
  // Every message of Olga's turned read comes back to her, the deleted one too.
  std::optional<Json> read;
  do {
    read = next_of(*olga_socket, "message.edited");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["payload"]["is_read"], true);
  } while ((*read)["payload"]["id"] != again.json["id"]);
}

// Ten members send at once, half through each instance, into a group of twenty
// whose sockets are spread over both: every socket sees every message of the
// others exactly once, in the order of the history.
TEST_F(ClusterTest, ConcurrentSendersOnBothInstancesReachEveryMemberOnceInHistoryOrder) {
  constexpr std::size_t MEMBERS = 20, SENDERS = 10, EACH = 10;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    names.push_back("member" + std::to_string(i));
    first_->add_user(names.back());
  }
  const std::string group = first_->group_chat("Все", names);
  std::vector<LoggedIn> logins;
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    logins.push_back(on(i).login(names[i]));
    sockets.push_back(connect(i, logins.back()));
    ASSERT_TRUE(sockets.back());
  }

  std::vector<std::future<bool>> senders;
  for (std::size_t s = 0; s < SENDERS; ++s) {
    senders.push_back(std::async(std::launch::async, [&, s] {
      bool all = true;
      for (std::size_t n = 0; n < EACH; ++n) {
        auto reply = on(s).post("/api/v1/chats/" + group + "/messages", logins[s].access,
                                Json{{"text", names[s] + " " + std::to_string(n)}});
        all = all && reply.status == 201u;
      }
      return all;
    }));
  }
  for (auto& sender : senders) ASSERT_TRUE(sender.get());

  auto history = first_->get("/api/v1/chats/" + group + "/messages?limit=200", logins[0].access);
  ASSERT_EQ(history.status, 200u);
  const Json& messages = history.json["messages"];
  ASSERT_EQ(messages.size(), SENDERS * EACH);
  for (std::size_t r = 0; r < MEMBERS; ++r) {
    std::vector<std::string> expected, got;
    for (const Json& message : messages) {
      if (message["sender_id"] != logins[r].user["id"]) expected.push_back(message["id"]);
    }
    while (got.size() < expected.size()) {
      auto event = next_of(*sockets[r], "message.new");
      ASSERT_TRUE(event) << names[r] << " after " << got.size() << " of " << expected.size();
      got.push_back((*event)["payload"]["id"]);
    }
    EXPECT_EQ(got, expected) << names[r];
  }
  // And nothing more: no message came twice.
  for (std::size_t r = 0; r < MEMBERS; ++r) {
    while (auto event = sockets[r]->next(r == 0 ? 200ms : 1ms)) EXPECT_NE((*event)["type"], "message.new") << names[r];
  }
}

// Counted in the database: two instances give nobody twice the tries.
TEST_F(ClusterTest, FailedLoginsAndSendsAreCountedAcrossInstances) {
  first_->add_user("olga");
  first_->add_user("ivan");
  const std::string chat = first_->direct_chat("olga", "ivan");
  const int allowed = LoginLimits{}.max_failures;
  for (int i = 0; i < allowed; ++i) {
    auto reply = http_call(on(static_cast<std::size_t>(i)).port(), "POST", "/api/v1/auth/login", {},
                           R"({"username":"olga","password":"wrong-guess"})");
    EXPECT_EQ(reply.status, 401u) << "try " << i;
  }
  for (std::size_t instance : {0u, 1u}) {
    auto refused = http_call(on(instance).port(), "POST", "/api/v1/auth/login", {},
                             R"({"username":"olga","password":"password1"})");
    EXPECT_EQ(refused.status, 429u) << "instance " << instance;
  }

  const LoggedIn ivan = first_->login("ivan");
  for (int i = 0; i < SEND_BURST; ++i) {
    auto sent = on(static_cast<std::size_t>(i)).post("/api/v1/chats/" + chat + "/messages", ivan.access,
                                                    Json{{"text", std::to_string(i)}});
    ASSERT_EQ(sent.status, 201u) << "message " << i;
  }
  for (std::size_t instance : {0u, 1u}) {
    auto refused = on(instance).post("/api/v1/chats/" + chat + "/messages", ivan.access, Json{{"text", "ещё"}});
    EXPECT_EQ(refused.status, 429u) << "instance " << instance;
    EXPECT_FALSE(refused.headers["Retry-After"].empty());
  }
}

// A new password set through one instance ends the user's sockets on the other
// at its next check of the login.
TEST_F(ClusterTest, ARevokedLoginClosesSocketsOnEveryInstance) {
  first_->add_user("olga");
  const LoggedIn olga = first_->login("olga");
  auto on_first = connect(0, olga);
  auto on_second = connect(1, olga);
  ASSERT_TRUE(on_first && on_second);
  ASSERT_TRUE(first_->store().users().set_password_hash("olga", "new-hash"));
  EXPECT_EQ(on_first->wait_closed(), 1008u);
  EXPECT_EQ(on_second->wait_closed(), 1008u);
}

// The listening connection cut by the database: the instance closes its sockets
// and refuses new ones until it listens again, then delivers as before.
TEST_F(ClusterTest, ACutListeningConnectionClosesSocketsUntilTheInstanceListensAgain) {
  first_->add_user("olga");
  first_->add_user("ivan");
  const std::string chat = first_->direct_chat("olga", "ivan");
  const LoggedIn olga = first_->login("olga");
  const LoggedIn ivan = first_->login("ivan");
  auto ivan_socket = connect(0, ivan);
  ASSERT_TRUE(ivan_socket);

  run_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
          "AND application_name = 'kalumbatiro-server listener'");
  EXPECT_EQ(ivan_socket->wait_closed(), 1001u);  // going away: the client reconnects and reloads
  unsigned status = 0;
  EXPECT_EQ(WsClient::connect(loop_, first_->port(), ivan.access, &status), nullptr);
  EXPECT_EQ(status, 503u);
  EXPECT_EQ(first_->get("/health", "").status, 503u);

  // Listening again after the pause: the health check says so, and sockets work.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first_->get("/health", "").status != 200u) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the instance never listened again";
    std::this_thread::sleep_for(20ms);
  }
  ivan_socket = connect(0, ivan);
  ASSERT_TRUE(ivan_socket);
  auto sent = second_->post("/api/v1/chats/" + chat + "/messages", olga.access, Json{{"text", "снова"}});
  auto arrived = next_of(*ivan_socket, "message.new");
  ASSERT_TRUE(arrived);
  EXPECT_EQ((*arrived)["payload"], sent.json);
}

}  // namespace
}  // namespace kc::server::test
