// Writes handled together share one transaction: each keeps its own answer and
// its own events, one that fails leaves the others be, and a transaction the
// database cannot keep takes every answer and every event of its group with it.
#include <gtest/gtest.h>

#include <optional>

#include "server_support.hpp"

namespace kc::server::test {
namespace {

ApiRequest send_request(const std::string& chat, const std::string& token, const std::string& body) {
  return ApiRequest{"POST", "/api/v1/chats/" + chat + "/messages", token.empty() ? "" : "Bearer " + token, body};
}

TEST(WriteGroupTest, EachWriteOfAGroupGetsItsOwnAnswerAndEvents) {
  ServerFixture server;
  server.add_user("olga");
  server.add_user("ivan");
  server.add_user("stranger");
  server.add_user("outsider");
  const std::string chat = server.direct_chat("olga", "ivan");
  const std::string foreign = server.direct_chat("stranger", "outsider");
  const auto olga = server.login("olga");
  const auto ivan = server.login("ivan");
  ClientLoop loop;
  auto socket = WsClient::connect(loop, server.port(), ivan.access);
  ASSERT_TRUE(socket);

  struct Case {
    ApiRequest request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {send_request(chat, olga.access, R"({"text":"один"})"), 201},
      {send_request(foreign, olga.access, R"({"text":"не мой чат"})"), 404},
      {send_request(chat, olga.access, R"({"text":"   "})"), 400},
      {send_request(chat, "", R"({"text":"без входа"})"), 401},
      {send_request(chat, olga.access, R"({"text":"два"})"), 201},
      {ApiRequest{"POST", "/api/v1/chats/" + chat + "/read", "Bearer " + ivan.access, ""}, 200},
  };
  std::vector<const ApiRequest*> requests;
  for (const Case& c : cases) requests.push_back(&c.request);
  std::vector<ApiResponse> answers = server.instance().api().writes().run_group(requests);

  ASSERT_EQ(answers.size(), cases.size());
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].status, cases[i].status) << i << ": " << answers[i].body;
    if (answers[i].status == 201) sent.push_back(Json::parse(answers[i].body)["id"].get<std::string>());
  }
  ASSERT_EQ(sent.size(), 2u);
  for (const std::string& id : sent) {
    auto frame = socket->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["type"], "message.new");
    EXPECT_EQ((*frame)["payload"]["id"], id);
  }
  // Ivan's read, made after both: they turn read for their sender.
  auto history = server.get("/api/v1/chats/" + chat + "/messages", olga.access);
  ASSERT_EQ(history.json["messages"].size(), 2u) << history.body;
  EXPECT_EQ(history.json["messages"][0]["text"], "один");
  EXPECT_EQ(history.json["messages"][1]["is_read"], true);
  const auto stranger = server.login("stranger");
  EXPECT_TRUE(server.get("/api/v1/chats/" + foreign + "/messages", stranger.access).json["messages"].empty());
}

// Groups go on until the database cannot grow (the process's file-size limit);
// the group it refuses answers 503 to every send and announces none of them.
// A small group fails at its commit; one larger than the page cache spills to
// the file part-way, and SQLite then rolls the whole transaction back itself.
TEST(WriteGroupTest, AGroupTheDatabaseCannotKeepAnswers503ToEveryWriteAndAnnouncesNothing) {
  struct Case {
    const char* name;
    int group;
    std::size_t text_bytes;
  };
  for (const Case c : {Case{"fails at its commit", 20, 2000}, Case{"fails part-way", 700, 4000}}) {
    SCOPED_TRACE(c.name);
    ServerFixture server;
    server.add_user("olga");
    server.add_user("ivan");
    const std::string chat = server.direct_chat("olga", "ivan");
    const auto olga = server.login("olga");
    const auto ivan = server.login("ivan");
    ClientLoop loop;
    auto socket = WsClient::connect(loop, server.port(), ivan.access);
    ASSERT_TRUE(socket);

    auto limit = std::make_optional<DatabaseGrowthLimit>(server.data_dir());
    ASSERT_TRUE(limit->active());

    const std::string text(c.text_bytes, 'x');
    std::vector<std::string> acknowledged;
    std::vector<ApiResponse> refused;
    for (int g = 0; g < 200 && refused.empty(); ++g) {
      std::vector<ApiRequest> group;
      for (int i = 0; i < c.group; ++i) {
        group.push_back(send_request(chat, olga.access, Json{{"text", text + std::to_string(g * c.group + i)}}.dump()));
      }
      std::vector<const ApiRequest*> requests;
      for (const ApiRequest& r : group) requests.push_back(&r);
      std::vector<ApiResponse> answers = server.instance().api().writes().run_group(requests);
      if (answers.front().status == 201) {
        for (const ApiResponse& a : answers) {
          ASSERT_EQ(a.status, 201u) << a.body;  // a group is kept whole or not at all
          acknowledged.push_back(Json::parse(a.body)["id"].get<std::string>());
        }
      } else {
        refused = answers;
      }
    }
    limit.reset();

    ASSERT_EQ(refused.size(), static_cast<std::size_t>(c.group)) << "the database never filled up";
    for (const ApiResponse& a : refused) EXPECT_EQ(a.status, 503u) << a.body;

    // The socket hears the acknowledged messages, then the next one: nothing of the refused group.
    auto after = server.post("/api/v1/chats/" + chat + "/messages", olga.access, Json{{"text", "снова"}});
    ASSERT_EQ(after.status, 201u) << after.body;
    acknowledged.push_back(after.json["id"].get<std::string>());
    for (const std::string& id : acknowledged) {
      auto frame = socket->next();
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)["payload"]["id"], id);
    }
    server.restart();
    std::vector<std::string> kept;
    std::optional<std::string> before;
    for (;;) {
      std::string target = "/api/v1/chats/" + chat + "/messages?limit=200" + (before ? "&before=" + *before : "");
      auto page = server.get(target, olga.access);
      ASSERT_EQ(page.status, 200u) << page.body;
      if (page.json["messages"].empty()) break;
      std::vector<std::string> ids;
      for (const auto& m : page.json["messages"]) ids.push_back(m["id"].get<std::string>());
      kept.insert(kept.begin(), ids.begin(), ids.end());
      before = ids.front();
    }
    EXPECT_EQ(kept, acknowledged);
  }
}

}  // namespace
}  // namespace kc::server::test
