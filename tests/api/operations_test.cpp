// The server operations: what goes on the wire and what comes back, against a
// loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/client_support.hpp"
#include "support/test_server.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using Clock = std::chrono::steady_clock;

// What the client holds before a run: "acc" comes back on the wire as "Bearer acc". Runs given {}
// instead start with empty tokens.
const test::Tokens kTokens{"acc", "ref"};

// Headers every request of the client carries.
void expect_client_headers(const test::RecordedRequest& request) {
  // The whole value is compared, version number included, so a change to the client's version has
  // to be made here too.
  EXPECT_EQ(request.header("User-Agent"), "kalumbatiro-console/0.1.0");
  EXPECT_FALSE(request.header("Host").empty());
}

TEST(LoginTest, SendsCompactBodyWithMembersInKeyOrder) {
  test::TestServer server;
  server.script({Reply::json(200, R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":{"id":"u1"}})")});

  auto run = test::run_client(server.url(), {}, [](ApiClient& client) {
    return client.login("иван", "p\"ss\\word");
  });

  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  EXPECT_EQ((*run.result)["user"]["id"], "u1");
  // An assertion that ends the test, because indexing the first request below needs one to be
  // there.
  ASSERT_EQ(server.request_count(), 1u);
  const test::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/auth/login");
  EXPECT_EQ(request.body, R"({"password":"p\"ss\\word","username":"иван"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The length counts bytes, not characters: each Cyrillic letter of the name takes two in UTF-8.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_FALSE(request.has_header("Authorization"));
  expect_client_headers(request);
  // Logging in does not store tokens: the caller decides what to keep.
  EXPECT_EQ(run.tokens_after.access, "");
}

// The client holds a refresh token here, so a 401 could have led to a renewal. The single recorded
// request shows that a refused login is neither renewed nor repeated, and the error keeps the
// server's own message.
TEST(LoginTest, RefusalIsServerErrorWithoutRefresh) {
  test::TestServer server;
  server.script({Reply::json(401, R"({"error":{"message":"неверный пароль"}})")});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.login("u", "p"); });
  ASSERT_FALSE(run.result.ok());
  test::expect_error(run.result.error(), ApiError::Kind::Server, 401, "неверный пароль");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OperationsTest, MeSendsBearerTokenAndReturnsTheAnswer) {
  test::TestServer server;
  server.script({Reply::json(200, R"({"id":"u1","username":"ivan"})")});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.me(); });
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(*run.result, (Json{{"id", "u1"}, {"username", "ivan"}}));
  const test::RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v1/users/me");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
  EXPECT_FALSE(request.has_header("Content-Type"));
  EXPECT_EQ(request.body, "");
  expect_client_headers(request);
}

// The list operations take the array member of the answer, or nothing.
struct ListCase {
  const char* name;
  // GoogleTest finds this through the argument's type and prints the case by name instead of
  // dumping its bytes.
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }
  std::string body;
  // The records as raw JSON, in the order sent; empty where the body has no array to take.
  std::vector<Json> expected;
};

// Takes the expected records out of the same body text the server sends. The member must be an
// array, since the conversion to a vector throws on other kinds.
std::vector<Json> items(const char* key, std::string_view body) {
  return Json::parse(body)[key].get<std::vector<Json>>();
}

// Records as written back, for comparing what the client read with what was sent.
template <typename Record>
Json written(const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) list.push_back(protocol::write(record));
  return list;
}

// Sends the expected records through the same reader and writer as the client's, so that members
// the reader does not keep cannot upset the comparison. It therefore checks which records came
// back and in what order, not the reader itself.
template <typename Read>
Json written_as_read(const std::vector<Json>& sent, Read read) {
  Json list = Json::array();
  for (const Json& record : sent) list.push_back(protocol::write(read(record)));
  return list;
}

class ChatsTest : public ::testing::TestWithParam<ListCase> {};

// A 200 whose body has no chats array still counts as success with an empty list, which is why
// ok() is asserted for each shape before the records are compared.
TEST_P(ChatsTest, ReturnsTheChatsArrayOrNothing) {
  test::TestServer server;
  server.script({Reply::json(200, GetParam().body)});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.chats(); });
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  EXPECT_EQ(written(*run.result), written_as_read(GetParam().expected, protocol::read_chat_item));
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/chats");
}

// Items mixes a record wrapped in "chat" with a bare one, and both must come back in the order
// sent. The other four bodies expect nothing, even the top-level array that does hold a record.
// GoogleTest builds test names from the case names, so these must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ChatsTest,
    ::testing::Values(ListCase{"Items", R"({"chats":[{"chat":{"id":"c2"}},{"id":"c1"}]})",
                               items("chats", R"({"chats":[{"chat":{"id":"c2"}},{"id":"c1"}]})")},
                      ListCase{"ChatsNull", R"({"chats":null})", {}},
                      ListCase{"ChatsObject", R"({"chats":{"id":"c1"}})", {}},
                      ListCase{"AnswerIsArray", R"([{"id":"c1"}])", {}},
                      ListCase{"EmptyBody", "", {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A very long chat list (10 MiB) is read whole, well inside the answer limit.
TEST(OperationsTest, TenMebibyteChatListIsReadWhole) {
  std::string body = R"({"chats":[)";
  std::size_t count = 0;
  const std::string filler(200, 'x');
  // A record takes about 250 bytes, 200 of them filler, so the loop makes some 42,000 records. The
  // size is checked before each one is added, so the body ends at or just above 10,485,760 bytes.
  while (body.size() < (std::size_t{10} << 20)) {
    if (count > 0) body += ',';
    body += R"({"chat":{"id":"c)" + std::to_string(count) + R"(","type":"group","title":")" + filler + R"("}})";
    ++count;
  }
  body += "]}";
  test::TestServer server;
  server.script({Reply::json(200, body)});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.chats(); });
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  ASSERT_EQ(run.result->size(), count);
  // Ids count up from c0, so the last one is count - 1. Together with the size it shows that the
  // tail of the list was not lost.
  EXPECT_EQ(run.result->back().id(), "c" + std::to_string(count - 1));
}

TEST(OperationsTest, MessagesTargetAndOrder) {
  test::TestServer server;
  const std::string body = R"({"messages":[{"id":"m1"},{"id":"m2"},{"id":"m3"}]})";
  server.script({Reply::json(200, body)});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) {
    return client.messages("c-42", MESSAGE_PAGE_SIZE);
  });
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(written(*run.result), written_as_read(items("messages", body), protocol::read_message));
  // The limit comes from MESSAGE_PAGE_SIZE, so this line also pins that constant to 50.
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/chats/c-42/messages?limit=50");
}

// The two replies are used in order: a string under "members" gives a success with no members,
// then a real array on the same client gives one. The coroutine folds both checks into one bool,
// testing ok() before it looks into a result.
TEST(OperationsTest, MembersWithoutArrayIsEmpty) {
  test::TestServer server;
  server.script({Reply::json(200, R"({"members":"none"})"), Reply::json(200, R"({"members":[{"user_id":"u"}]})")});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) -> boost::asio::awaitable<bool> {
    Result<std::vector<protocol::Member>> first = co_await client.members("c1");
    Result<std::vector<protocol::Member>> second = co_await client.members("c1");
    co_return first.ok() && first->empty() && second.ok() && second->size() == 1;
  });
  EXPECT_TRUE(run.result);
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/chats/c1/members");
}

// A failed status must not be mistaken for an empty list, as an odd 200 body would be. With no
// body to take a message from, the error carries the standard reason phrase of the status.
TEST(OperationsTest, ListOperationsPassErrorsOn) {
  test::TestServer server;
  server.script({Reply::json(500, "")});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.chats(); });
  ASSERT_FALSE(run.result.ok());
  test::expect_error(run.result.error(), ApiError::Kind::Server, 500, "Internal Server Error");
}

TEST(OperationsTest, ChatIdIsOnePercentEncodedPathSegment) {
  test::TestServer server;
  // An empty object satisfies all four operations: the lists come back empty, and a sent message
  // without an id is still a success.
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  // Sent raw, the slash would split the path, the question mark would start a query, and the line
  // break would end the request line. Encoded, they become %2F, %3F and %0D%0A, and the whole id
  // stays one segment.
  const std::string id = "a/b?c d\r\nX: 1";
  auto run = test::run_client(server.url(), kTokens, [&](ApiClient& client) -> boost::asio::awaitable<bool> {
    bool ok = (co_await client.messages(id, 50)).ok();
    // The call stands left of && so that it runs even after an earlier failure; the other way
    // round, requests would be skipped and the count of four below would not hold.
    ok = (co_await client.members(id)).ok() && ok;
    ok = (co_await client.send_message(id, "hi")).ok() && ok;
    ok = (co_await client.mark_read(id)).ok() && ok;
    co_return ok;
  });
  EXPECT_TRUE(run.result);
  std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::string segment = "/api/v1/chats/a%2Fb%3Fc%20d%0D%0AX%3A%201";
  EXPECT_EQ(seen[0].target, segment + "/messages?limit=50");
  EXPECT_EQ(seen[1].target, segment + "/members");
  EXPECT_EQ(seen[2].target, segment + "/messages");
  EXPECT_EQ(seen[3].target, segment + "/read");
  // An unencoded line break in the id would have made the rest of it, "X: 1", start a header line
  // of its own.
  for (const auto& request : seen) EXPECT_FALSE(request.has_header("X"));
}

struct SendCase {
  const char* name;
  friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
  Reply reply;
  // Empty when the send succeeds but the answer yields no message.
  std::optional<Json> expected;
};

class SendMessageTest : public ::testing::TestWithParam<SendCase> {};

// A successful status alone makes the send a success; the body only decides whether a message
// comes back with it. So ok() is required in each case, and the optional is checked before it is
// dereferenced.
TEST_P(SendMessageTest, ReturnsTheCreatedMessageWhenItHasAnId) {
  test::TestServer server;
  server.script({GetParam().reply});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) {
    return client.send_message("c1", "привет\n\"мир\"");
  });
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  ASSERT_EQ(run.result->has_value(), GetParam().expected.has_value());
  if (GetParam().expected) {
    EXPECT_EQ(protocol::write(**run.result), protocol::write(protocol::read_message(*GetParam().expected)));
  }
  const test::RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/chats/c1/messages");
  // In this raw literal \n is a backslash and a letter, the JSON escape for the real line break in
  // the text sent.
  EXPECT_EQ(request.body, R"({"text":"привет\n\"мир\""})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer acc");
}

// An id of another type, here the number 7, still counts as an id. The array case holds a message
// with an id, yet gives none, because the answer itself is not an object.
INSTANTIATE_TEST_SUITE_P(
    Answers, SendMessageTest,
    ::testing::Values(SendCase{"CreatedWithId", Reply::json(201, R"({"id":"m9","text":"x"})"),
                               Json{{"id", "m9"}, {"text", "x"}}},
                      SendCase{"IdOfAnotherKind", Reply::json(200, R"({"id":7})"), Json{{"id", 7}}},
                      SendCase{"WithoutId", Reply::json(200, R"({"text":"x"})"), std::nullopt},
                      SendCase{"EmptyBody", Reply::json(200, ""), std::nullopt},
                      SendCase{"ArrayAnswer", Reply::json(200, R"([{"id":"m1"}])"), std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(OperationsTest, MarkReadSendsEmptyObject) {
  test::TestServer server;
  server.script({Reply::json(200, "not json at all"), Reply::json(204, "")});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) -> boost::asio::awaitable<Status> {
    Status first = co_await client.mark_read("c1");
    // Only one Status leaves the coroutine, so an unexpected success of the first call is turned
    // into an error here; otherwise the second call's success would hide it.
    if (first.ok()) co_return ApiError::other("an answer that is not JSON must fail");
    co_return co_await client.mark_read("c1");
  });
  EXPECT_TRUE(run.result.ok());
  // Index 1 is the call answered with 204; index 0 is the one that failed on its answer.
  const test::RecordedRequest request = server.requests().at(1);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/chats/c1/read");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), "2");
}

// The path of the base URL stays, but its three trailing slashes do not pile up: "/prefix///" and
// "/health" join to "/prefix/health".
TEST(OperationsTest, BaseUrlPathAndTrailingSlashesAreKept) {
  test::TestServer server;
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  auto run = test::run_client(server.url() + "/prefix///", kTokens, [](ApiClient& client) -> boost::asio::awaitable<bool> {
    bool ok = (co_await client.me()).ok();
    co_return (co_await client.health()) && ok;
  });
  EXPECT_TRUE(run.result);
  std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/prefix/api/v1/users/me");
  EXPECT_EQ(seen[1].target, "/prefix/health");
}

// The health probe.

struct HealthCase {
  const char* name;
  friend void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }
  Reply reply;
  bool healthy;
  // Requests the server must see: one when the first answer settles it, three when each is
  // refused.
  std::size_t attempts;
};

class HealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthTest, AnyTwoHundredIsHealthy) {
  test::TestServer server;
  server.set_handler([reply = GetParam().reply](const test::RecordedRequest&) { return reply; });
  // A pause would show as an hour: refusals must be asked again at once.
  ApiClientOptions options;
  options.health_retry_delay = std::chrono::hours(1);
  auto run = test::run_client(
      server.url(), kTokens, [](ApiClient& client) { return client.health(); }, options);

  EXPECT_EQ(run.result, GetParam().healthy);
  std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), GetParam().attempts);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/health");
    // The client does hold tokens in this run, but the probe must go out without them.
    EXPECT_FALSE(request.has_header("Authorization"));
    expect_client_headers(request);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthTest,
    ::testing::Values(HealthCase{"OkJson", Reply::json(200, R"({"status":"ok"})"), true, 1},
                      HealthCase{"EmptyBody", Reply::json(200, ""), true, 1},
                      HealthCase{"NotJson", Reply::text(200, "<html>fine</html>"), true, 1},
                      HealthCase{"NoContent", Reply::json(204, ""), true, 1},
                      HealthCase{"BodyCutShort",
                                 [] {
                                   // Announces 50 bytes, sends three and closes. The status has
                                   // arrived by then, so the probe counts as healthy and is not
                                   // repeated.
                                   Reply r = Reply::text(200, "hal");
                                   r.headers.emplace_back("Content-Length", "50");
                                   r.close_after = true;
                                   return r;
                                 }(),
                                 true, 1},
                      HealthCase{"Unavailable", Reply::json(503, ""), false, 3},
                      HealthCase{"NotFound", Reply::json(404, ""), false, 3}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The pause is configured short; each gap is at least the pause, and the time
// after the last attempt is shorter than one pause would be. Long enough that a
// loaded machine (sanitizers, parallel builds) stays inside that margin: 150 ms
// was once exceeded by 70 ms.
constexpr auto kPause = 400ms;

// Nothing listens on the port, so each attempt fails without an answer. With a 400 ms pause the
// run must take at least 800 ms, for two pauses, and less than 1200 ms, which a third pause would
// reach.
TEST(HealthTimingTest, ClosedPortCostsThreeAttemptsAndTwoPauses) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port());
  ApiClientOptions options;
  options.health_retry_delay = kPause;
  const Clock::time_point start = Clock::now();
  auto run = test::run_client(url, {}, [](ApiClient& client) { return client.health(); }, options);
  const auto elapsed = Clock::now() - start;
  EXPECT_FALSE(run.result);
  EXPECT_GE(elapsed, 2 * kPause);
  EXPECT_LT(elapsed, 3 * kPause);
}

TEST(HealthTimingTest, PauseFollowsEachAttemptWithoutAnswerButTheLast) {
  test::TestServer server;
  // Here the connection succeeds and the request is recorded, but the server closes without
  // answering, so the receive times show where the pauses fall.
  server.set_handler([](const test::RecordedRequest&) { return Reply::close(); });
  ApiClientOptions options;
  options.health_retry_delay = kPause;
  auto run = test::run_client(server.url(), {}, [](ApiClient& client) { return client.health(); }, options);
  const auto ended = Clock::now();

  EXPECT_FALSE(run.result);
  std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Starts at the second request, since each gap is measured back to the one before. The first
  // attempt has no pause to check.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].received - seen[i - 1].received, kPause) << "before attempt " << i + 1;
  }
  EXPECT_LT(ended - seen[2].received, kPause) << "no pause after the third attempt";
}

}  // namespace
}  // namespace kc
