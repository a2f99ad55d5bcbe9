// The HTTP API over real loopback connections: answers, error statuses, tokens,
// read marks, authorship and the login limit.
#include <gtest/gtest.h>

#include "kc_version.hpp"
#include "server_support.hpp"

namespace kc::server::test {
namespace {

// Drives a real server over loopback HTTP and compares statuses, headers and JSON bodies with what
// the API promises. GoogleTest builds a new fixture for each test, so each starts from the users,
// chats and logins made in SetUp and no test sees another's messages. Tests set up state through
// send, read it back through history and chat_item, and call http_call directly where they need a
// raw body or an unusual method. Expiry and the login block are tested by moving the server's
// clock forward instead of waiting.
class ApiTest : public testing::Test {
 protected:
  // Users come first because the chats and the logins name them. petr is put in neither chat,
  // which makes him the outsider for the 404 cases and for the empty chat list.
  void SetUp() override {
    olga_id_ = server_.add_user("olga", "password1", "Ольга");
    ivan_id_ = server_.add_user("ivan", "password2", "Иван");
    masha_id_ = server_.add_user("masha", "password3");
    outsider_id_ = server_.add_user("petr", "password4");
    direct_ = server_.direct_chat("olga", "ivan");
    // masha heads the list on purpose: the chat list test expects her as members[0] with the role
    // owner, so reordering these names breaks it.
    group_ = server_.group_chat("Команда", {"masha", "olga", "ivan"});
    olga_ = server_.login("olga", "password1");
    ivan_ = server_.login("ivan", "password2");
    masha_ = server_.login("masha", "password3");
    outsider_ = server_.login("petr", "password4");
  }

  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
  // failed send the caller still gets the parsed reply, so later checks in the same test may fail
  // as a consequence.
  Json send(const LoggedIn& who, const std::string& chat, const std::string& text) {
    auto reply = server_.post("/api/v1/chats/" + chat + "/messages", who.access, Json{{"text", text}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json;
  }

  // Finds the chat by id, not by position, since the list is ordered by latest activity and moves
  // with each send. A missing chat records a failure and yields a null value, so the caller's
  // comparison fails too.
  Json chat_item(const LoggedIn& who, const std::string& chat) {
    auto reply = server_.get("/api/v1/chats", who.access);
    for (const auto& item : reply.json["chats"]) {
      if (item["chat"]["id"] == chat) return item;
    }
    ADD_FAILURE() << "chat " << chat << " missing from " << reply.body;
    return nullptr;
  }

  // The query is appended as it stands, so it must bring its own question mark. Messages come
  // oldest first, which is why callers use back() for the newest one.
  Json history(const LoggedIn& who, const std::string& chat, const std::string& query = "") {
    auto reply = server_.get("/api/v1/chats/" + chat + "/messages" + query, who.access);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json["messages"];
  }

  ServerFixture server_;
  std::string olga_id_, ivan_id_, masha_id_, outsider_id_;
  std::string direct_, group_;
  LoggedIn olga_, ivan_, masha_, outsider_;
};

TEST_F(ApiTest, HealthAndLoginAnswerTheDocumentedShapes) {
  auto health = http_call(server_.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.json, (Json{{"status", "ok"}, {"version", std::string(kc::PRODUCT_VERSION)}}));
  EXPECT_EQ(health.headers["Server"], "kalumbatiro-server/" + std::string(kc::PRODUCT_VERSION));

  auto login = http_call(server_.port(), "POST", "/api/v1/auth/login", {},
                         R"({"password":"password1","username":"olga"})");
  ASSERT_EQ(login.status, 200u) << login.body;
  const Json& tokens = login.json["tokens"];
  EXPECT_TRUE(tokens["access_token"].is_string());
  EXPECT_TRUE(tokens["refresh_token"].is_string());
  // Lifetime in seconds. The expiry test steps the clock by 901 to get just past it, so the two
  // numbers must change together.
  EXPECT_EQ(tokens["expires_in"], 900);
  EXPECT_EQ(login.json["user"], (Json{{"id", olga_id_}, {"username", "olga"}, {"first_name", "Ольга"}, {"last_name", ""}}));

  auto me = server_.get("/api/v1/users/me", tokens["access_token"]);
  EXPECT_EQ(me.status, 200u);
  // Login and the profile request must describe the user identically, down to the empty last_name,
  // which is a string and not null.
  EXPECT_EQ(me.json, login.json["user"]);
}

TEST_F(ApiTest, ChatListShowsDirectPeerGroupTitleMembersAndLatestActivityFirst) {
  send(olga_, direct_, "первое");
  send(masha_, group_, "второе");
  auto reply = server_.get("/api/v1/chats", olga_.access);
  ASSERT_EQ(reply.status, 200u);
  const Json& chats = reply.json["chats"];
  ASSERT_EQ(chats.size(), 2u);

  const Json& group = chats[0];  // the latest message was in the group
  EXPECT_EQ(group["chat"], (Json{{"id", group_}, {"type", "group"}, {"title", "Команда"}}));
  EXPECT_FALSE(group.contains("peer"));
  // olga reads the list here: masha's message is the one unread, and nothing of her own is in the
  // group.
  EXPECT_EQ(group["unread_count"], 1);
  EXPECT_EQ(group["last_message"]["text"], "второе");
  ASSERT_EQ(group["members"].size(), 3u);
  EXPECT_EQ(group["members"][0]["user"]["username"], "masha");
  EXPECT_EQ(group["members"][0]["role"], "owner");
  EXPECT_EQ(group["members"][1]["role"], "member");

  const Json& direct = chats[1];
  EXPECT_EQ(direct["chat"]["type"], "direct");
  // A direct chat has no title of its own; the other participant arrives in peer instead. For a
  // group it is the reverse: a title and no peer key.
  EXPECT_TRUE(direct["chat"]["title"].is_null());
  EXPECT_EQ(direct["peer"]["username"], "ivan");
  EXPECT_EQ(direct["unread_count"], 0);  // her own message only

  // Belonging to no chat is a normal answer with an empty array, not an error and not a missing
  // key.
  auto empty = server_.get("/api/v1/chats", outsider_.access);
  EXPECT_EQ(empty.json, (Json{{"chats", Json::array()}}));

  auto members = server_.get("/api/v1/chats/" + direct_ + "/members", ivan_.access);
  ASSERT_EQ(members.status, 200u);
  ASSERT_EQ(members.json["members"].size(), 2u);
  EXPECT_EQ(members.json["members"][0]["user"]["id"], olga_id_);
}

TEST_F(ApiTest, SentMessageHasTheMessageShapeAndIsStoredAsSent) {
  // Quotes, braces and Cyrillic inside the text show that it passes through JSON escaping and
  // storage unchanged, and that text resembling markup is not interpreted.
  std::string marker = "[[attach]]{\"caption\":\"фото\"}";
  Json message = send(olga_, direct_, marker);
  EXPECT_TRUE(message["id"].is_string());
  EXPECT_EQ(message["chat_id"], direct_);
  EXPECT_EQ(message["sender_id"], olga_id_);
  EXPECT_EQ(message["text"], marker);
  EXPECT_TRUE(message["deleted_at"].is_null());
  EXPECT_EQ(message["is_read"], false);
  EXPECT_EQ(message["send_status"], "sent");
  std::string created = message["created_at"];
  // The length pins the millisecond form: 10 characters of date, T, 12 of time with three
  // decimals, and Z make 24.
  EXPECT_EQ(created.size(), 24u) << created;  // 2026-12-16T05:24:52.123Z
  EXPECT_EQ(created.back(), 'Z');
  // Comparing the whole object from ivan's side also shows that merely fetching the history does
  // not report the message as read.
  EXPECT_EQ(history(ivan_, direct_).back(), message);
}

// The answer to a send is built without reading the row back; whatever the
// sender's read mark was, it must equal the stored message.
TEST_F(ApiTest, SendAnswerEqualsTheStoredMessageWhateverTheSendersReadMark) {
  struct Step {
    const char* what;
    LoggedIn* sender;
    std::string* chat;
  };
  // The order matters, as each step relies on the marks left by those before it. By the third,
  // ivan has two unread messages from olga; by the fourth, olga has one from ivan. The last two
  // repeat the idea in the direct chat, which is still empty at that point.
  const Step steps[] = {
      {"first message of a group", &olga_, &group_},
      {"sender already read everything", &olga_, &group_},
      {"sender had unread messages of another", &ivan_, &group_},
      {"reply after a reply", &olga_, &group_},
      {"first message of a direct chat", &ivan_, &direct_},
      {"direct reply", &olga_, &direct_},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Json answer = send(*step.sender, *step.chat, "сообщение " + std::to_string(++n));
    auto stored = history(*step.sender, *step.chat);
    // Must be fatal, because calling back() on an empty array is undefined.
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back(), answer);
  }
}

TEST_F(ApiTest, HistoryIsOldestFirstLimitedAndPagesBack) {
  std::vector<std::string> ids;
  // Odd numbers come from olga and even ones from ivan. Indexes start at zero, so ids[4] belongs
  // to m5.
  for (int i = 1; i <= 7; ++i) ids.push_back(send(i % 2 ? olga_ : ivan_, direct_, "m" + std::to_string(i))["id"]);
  auto all = history(olga_, direct_);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front()["text"], "m1");
  EXPECT_EQ(all.back()["text"], "m7");

  // The limit keeps the newest messages, not the first ones: of seven, m5 to m7 remain, still
  // oldest first.
  auto last3 = history(olga_, direct_, "?limit=3");
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0]["text"], "m5");
  // The named message itself is left out, and the page is the one directly before it: m2, m3, m4
  // and not m1 to m3.
  auto before = history(olga_, direct_, "?limit=3&before=" + ids[4]);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0]["text"], "m2");
  EXPECT_EQ(before[2]["text"], "m4");
}

TEST_F(ApiTest, RefusalsCarryTheirStatusAndARussianMessage) {
  Json small_text = {{"text", "ok"}};
  // One character over the limit of 4,096. The Cyrillic text below has exactly 4,096 characters
  // but 8,192 bytes, so a server that counted bytes would wrongly refuse it.
  std::string long_text(4097, 'a');
  std::string long_cyrillic;
  for (int i = 0; i < 4096; ++i) long_cyrillic += "ж";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string token;
    std::optional<std::string> body;
    unsigned status;
  };
  std::string chat = "/api/v1/chats/" + direct_;
  // Someone else's chat answers 404, the same status as a chat that does not exist, so an outsider
  // cannot tell them apart. In the blank text, the raw string leaves the escapes to the server's
  // JSON parser, so U+3000 must count as white space. The invalid UTF-8 body is written by hand
  // because dump() throws on such text: C3 opens a two-byte sequence and 28 cannot continue it.
  std::vector<Case> cases = {
      {"no token", "GET", "/api/v1/chats", "", {}, 401},
      {"garbage token", "GET", "/api/v1/users/me", "not-a-token", {}, 401},
      {"well-formed unknown token", "GET", "/api/v1/users/me", std::string(43, 'A'), {}, 401},
      {"refresh token used as access", "GET", "/api/v1/users/me", olga_.refresh, {}, 401},
      {"wrong password", "POST", "/api/v1/auth/login", "", R"({"username":"olga","password":"wrong-one"})", 401},
      {"unknown user", "POST", "/api/v1/auth/login", "", R"({"username":"nobody","password":"password1"})", 401},
      {"login body not JSON", "POST", "/api/v1/auth/login", "", "{username", 400},
      {"login without password", "POST", "/api/v1/auth/login", "", R"({"username":"olga"})", 400},
      {"login body an array", "POST", "/api/v1/auth/login", "", "[]", 400},
      {"refresh without token", "POST", "/api/v1/auth/refresh", "", "{}", 400},
      {"refresh with unknown token", "POST", "/api/v1/auth/refresh", "", R"({"refresh_token":"x"})", 401},
      {"chat of others", "GET", "/api/v1/chats/" + direct_ + "/messages", outsider_.access, {}, 404},
      {"members of others", "GET", "/api/v1/chats/" + direct_ + "/members", outsider_.access, {}, 404},
      {"send to others", "POST", "/api/v1/chats/" + direct_ + "/messages", outsider_.access, small_text.dump(), 404},
      {"read of others", "POST", "/api/v1/chats/" + direct_ + "/read", outsider_.access, "{}", 404},
      {"unknown chat", "GET", "/api/v1/chats/00000000-0000-4000-8000-000000000000/messages", olga_.access, {}, 404},
      {"chat id not an id", "GET", "/api/v1/chats/..%2F/messages", olga_.access, {}, 404},
      {"limit zero", "GET", chat + "/messages?limit=0", olga_.access, {}, 400},
      {"limit too big", "GET", chat + "/messages?limit=201", olga_.access, {}, 400},
      {"limit not a number", "GET", chat + "/messages?limit=5x", olga_.access, {}, 400},
      {"before malformed", "GET", chat + "/messages?before=zz", olga_.access, {}, 400},
      {"before of no message", "GET", chat + "/messages?before=00000000-0000-4000-8000-000000000000", olga_.access, {}, 400},
      {"text missing", "POST", chat + "/messages", olga_.access, "{}", 400},
      {"text a number", "POST", chat + "/messages", olga_.access, R"({"text":5})", 400},
      {"text blank", "POST", chat + "/messages", olga_.access, R"({"text":" \n\t\u3000"})", 400},
      {"text too long", "POST", chat + "/messages", olga_.access, Json{{"text", long_text}}.dump(), 400},
      {"text not JSON", "POST", chat + "/messages", olga_.access, "text", 400},
      {"text invalid UTF-8", "POST", chat + "/messages", olga_.access, "{\"text\":\"\xc3\x28\"}", 400},
      {"unknown message", "PATCH", "/api/v1/messages/00000000-0000-4000-8000-000000000000", olga_.access,
       small_text.dump(), 404},
      {"unknown path", "GET", "/api/v1/nothing", olga_.access, {}, 404},
      {"wrong method", "DELETE", "/api/v1/chats", olga_.access, {}, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_call(server_.port(), c.method, c.target, c.token, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Every refusal shares one shape, an error object with a code and a message, whichever layer
    // refused it.
    EXPECT_FALSE(reply.error_message().empty()) << reply.body;
    EXPECT_TRUE(json_member(reply.json["error"], "code")) << reply.body;
  }
  // 4,096 characters of two bytes each are within the limit.
  send(olga_, direct_, long_cyrillic);
  // Both texts must be equal, or the answer would reveal which user names exist. It is the second
  // wrong password for olga in this test; keep such attempts below five, where the login limit
  // begins to answer 429.
  EXPECT_EQ(http_call(server_.port(), "POST", "/api/v1/auth/login", {}, R"({"username":"olga","password":"wrong-one"})")
                .error_message(),
            http_call(server_.port(), "POST", "/api/v1/auth/login", {}, R"({"username":"nobody","password":"x"})")
                .error_message());
}

TEST_F(ApiTest, BodyOver64KiBIsRefusedWith413) {
  // 71,680 letters and 11 bytes of JSON around them, against a limit of 65,536 bytes. The text
  // also breaks the 4,096 character rule, which answers 400, so 413 shows that the body size is
  // judged first.
  std::string big = Json{{"text", std::string(70 * 1024, 'a')}}.dump();
  auto reply = http_call(server_.port(), "POST", "/api/v1/chats/" + direct_ + "/messages", olga_.access, big);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_FALSE(reply.error_message().empty());
  // The server goes on serving.
  EXPECT_EQ(http_call(server_.port(), "GET", "/health").status, 200u);
}

TEST_F(ApiTest, RefreshRotatesBothTokensAndReuseRevokesTheLogin) {
  // The access token is left empty: the refresh token in the body is the only credential, so a
  // client whose access token has expired can still renew.
  auto first = server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", olga_.refresh}});
  ASSERT_EQ(first.status, 200u) << first.body;
  std::string access2 = first.json["tokens"]["access_token"];
  std::string refresh2 = first.json["tokens"]["refresh_token"];
  EXPECT_NE(access2, olga_.access);
  EXPECT_NE(refresh2, olga_.refresh);
  // The old access token lives on until it expires; the new one works too.
  EXPECT_EQ(server_.get("/api/v1/users/me", olga_.access).status, 200u);
  // Both access tokens have to be tried before the reuse below, which ends them.
  EXPECT_EQ(server_.get("/api/v1/users/me", access2).status, 200u);

  // The rotated refresh token comes back: reuse. Every token of that login dies.
  auto reuse = server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", olga_.refresh}});
  EXPECT_EQ(reuse.status, 401u);
  EXPECT_EQ(server_.get("/api/v1/users/me", access2).status, 401u);
  EXPECT_EQ(server_.get("/api/v1/users/me", olga_.access).status, 401u);
  // refresh2 was never used, yet it falls with the rest: a replayed token ends the whole login,
  // not just the older pair.
  EXPECT_EQ(server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", refresh2}}).status, 401u);
  // Other logins are untouched.
  EXPECT_EQ(server_.get("/api/v1/users/me", ivan_.access).status, 200u);
}

TEST_F(ApiTest, ExpiredAccessTokenGives401AndARefreshThenSucceeds) {
  // One second past the 900 of expires_in. The refresh token must outlive that, as the next
  // request shows.
  server_.advance(std::chrono::seconds(901));
  EXPECT_EQ(server_.get("/api/v1/chats", olga_.access).status, 401u);
  auto refreshed = server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", olga_.refresh}});
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  EXPECT_EQ(server_.get("/api/v1/chats", refreshed.json["tokens"]["access_token"]).status, 200u);

  // 31 days counted from the renewal, so it is the newly issued refresh token that has run out
  // here, not the one from the first login.
  server_.advance(std::chrono::seconds(31 * 24 * 3600));
  EXPECT_EQ(server_.post("/api/v1/auth/refresh", "", Json{{"refresh_token", refreshed.json["tokens"]["refresh_token"]}})
                .status,
            401u);
}

TEST_F(ApiTest, OnlyTheAuthorEditsOrDeletes) {
  Json message = send(olga_, group_, "исходный текст");
  std::string target = "/api/v1/messages/" + message["id"].get<std::string>();

  // ivan belongs to the group and can see the message, so he is told 403. petr may not learn that
  // it exists and gets 404.
  for (const auto* method : {"PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    auto by_member = http_call(server_.port(), method, target, ivan_.access, R"({"text":"чужая правка"})");
    EXPECT_EQ(by_member.status, 403u) << by_member.body;
    auto by_outsider = http_call(server_.port(), method, target, outsider_.access, R"({"text":"чужая правка"})");
    EXPECT_EQ(by_outsider.status, 404u) << by_outsider.body;
  }
  // Read by a third member to show that none of the four refused calls changed the stored text.
  EXPECT_EQ(history(masha_, group_).back()["text"], "исходный текст");

  auto edited = http_call(server_.port(), "PATCH", target, olga_.access, R"({"text":"новый текст"})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(edited.json["text"], "новый текст");
  EXPECT_EQ(edited.json["id"], message["id"]);
  EXPECT_TRUE(edited.json["deleted_at"].is_null());

  auto deleted = http_call(server_.port(), "DELETE", target, olga_.access);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_TRUE(deleted.json["deleted_at"].is_string());
  EXPECT_EQ(deleted.json["text"], "");
  // Deleting keeps the message in the history, with empty text and deleted_at set, so other
  // members see the same object the author got back.
  EXPECT_EQ(history(masha_, group_).back(), deleted.json);

  // 409 and not 404, because the deleted message still exists but can no longer be edited.
  auto edit_deleted = http_call(server_.port(), "PATCH", target, olga_.access, R"({"text":"снова"})");
  EXPECT_EQ(edit_deleted.status, 409u);
}

TEST_F(ApiTest, ReadMarksDriveUnreadCountIsReadAndSendStatus) {
  Json first = send(olga_, group_, "раз");
  Json second = send(olga_, group_, "два");
  Json from_ivan = send(ivan_, group_, "три");  // replying means having read: olga's messages are read now
  // One reader besides the author is enough: masha has read nothing yet, and olga's messages
  // already show as read.
  auto olga_view = history(olga_, group_);
  EXPECT_EQ(olga_view[0]["is_read"], true);
  EXPECT_EQ(olga_view[1]["send_status"], "read");
  EXPECT_EQ(olga_view[2]["is_read"], false);  // ivan's; nobody else has read it yet

  // One's own messages never count: of the three in the group, olga has only ivan's unread, while
  // masha wrote none and has all three.
  EXPECT_EQ(chat_item(olga_, group_)["unread_count"], 1);
  EXPECT_EQ(chat_item(masha_, group_)["unread_count"], 3);

  Json later = send(ivan_, group_, "четыре");
  auto deleted = http_call(server_.port(), "DELETE", "/api/v1/messages/" + later["id"].get<std::string>(), ivan_.access);
  ASSERT_EQ(deleted.status, 200u);
  EXPECT_EQ(chat_item(masha_, group_)["unread_count"], 3);  // deleted ones do not count

  // The empty body marks the whole chat as read for the caller.
  auto read = server_.post("/api/v1/chats/" + group_ + "/read", masha_.access, Json::object());
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(read.json, Json::object());
  EXPECT_EQ(chat_item(masha_, group_)["unread_count"], 0);
  auto ivan_view = history(ivan_, group_);
  EXPECT_EQ(ivan_view[2]["is_read"], true);
  EXPECT_EQ(ivan_view[2]["send_status"], "read");
  EXPECT_EQ(chat_item(olga_, group_)["unread_count"], 1);  // masha's reading changes nothing for olga
}

TEST_F(ApiTest, FiveFailuresBlockTheNameFor15MinutesAndSuccessResetsTheCount) {
  auto attempt = [&](const std::string& name, const std::string& password) {
    return http_call(server_.port(), "POST", "/api/v1/auth/login", {},
                     Json{{"username", name}, {"password", password}}.dump());
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("ivan", "wrong").status, 401u);
  // Four failures are one short of the block. Had this success not cleared them, the first wrong
  // password in the next loop would be the fifth and the second would already get 429, so five
  // times 401 proves the reset.
  EXPECT_EQ(attempt("ivan", "password2").status, 200u);  // resets the count
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("ivan", "wrong").status, 401u);
  // The password is right this time: while the block lasts, even correct credentials are refused.
  auto blocked = attempt("ivan", "password2");
  EXPECT_EQ(blocked.status, 429u);
  // Fatal, because operator[] on a missing header would insert an empty string and stoi would
  // throw on it.
  ASSERT_TRUE(blocked.headers.count("Retry-After")) << blocked.body;
  int wait = std::stoi(blocked.headers["Retry-After"]);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 900);
  EXPECT_FALSE(blocked.error_message().empty());
  EXPECT_EQ(attempt("olga", "password1").status, 200u);  // other names are not affected

  // Unknown names count as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("ghost", "whatever1").status, 401u);
  // Were unknown names exempt, a missing block would reveal that the account does not exist.
  EXPECT_EQ(attempt("ghost", "whatever1").status, 429u);

  // 901 seconds, one more than the largest wait allowed above, so ivan's block has run out.
  server_.advance(std::chrono::seconds(15 * 60 + 1));
  EXPECT_EQ(attempt("ivan", "password2").status, 200u);
}

}  // namespace
}  // namespace kc::server::test
