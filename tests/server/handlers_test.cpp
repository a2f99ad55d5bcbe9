// The API handlers without any socket, over a storage that fails on demand:
// storage trouble becomes 503, never a crash or a leaked detail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/auth/tokens.hpp"
#include "server/handlers/api.hpp"

namespace kc::server::test {
namespace {

using testing::_;
using testing::Return;

// Feeds requests straight into Api::handle and checks the answers, with gmock classes in place of
// the storage. HandlersTest wires one MockStore into both Auth and Api, makes one token valid and
// lets calls that a test does not set up answer NotFound. A test then makes single storage calls
// fail and looks at the status and body that come out. RecordingHub stands where events would go
// out, so a test can also see that nothing was announced.
class MockUsers : public UserStore {
 public:
  MOCK_METHOD(Result<User>, add_user, (const NewUser&), (override));
  MOCK_METHOD(Result<std::int64_t>, user_count, (), (override));
  MOCK_METHOD(Result<User>, user_by_id, (std::string_view), (override));
  MOCK_METHOD(Result<Credentials>, credentials, (std::string_view), (override));
  MOCK_METHOD(Status, set_password_hash, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<std::vector<UserEntry>>, list_users, (), (override));
  MOCK_METHOD(Result<bool>, set_disabled, (std::string_view, bool), (override));
  MOCK_METHOD(Result<std::int64_t>, open_login, (std::string_view, const IssuedTokens&, std::int64_t), (override));
  MOCK_METHOD(Status, revoke_login, (std::int64_t), (override));
  MOCK_METHOD(Result<bool>, login_active, (std::int64_t), (override));
};

// find_token is where a bearer token is checked, so the fixture sets it up for one token; a test
// that wants authentication itself to fail overrides it.
class MockTokens : public TokenStore {
 public:
  MOCK_METHOD(Result<TokenRecord>, find_token, (std::string_view, TokenKind), (override));
  MOCK_METHOD(Result<bool>, rotate_refresh, (std::string_view, std::int64_t, const IssuedTokens&), (override));
  MOCK_METHOD(Status, purge_expired_tokens, (std::int64_t), (override));
};

class MockChats : public ChatStore {
 public:
  MOCK_METHOD(Result<Chat>, add_direct_chat, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<Chat>, add_group_chat, (std::string_view, const std::vector<std::string>&), (override));
  MOCK_METHOD(Result<std::vector<ChatSummary>>, chats_of, (std::string_view), (override));
  MOCK_METHOD(Result<std::vector<Member>>, members, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<std::vector<ChatEntry>>, list_chats, (), (override));
  MOCK_METHOD(Status, add_member, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Status, remove_member, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Status, rename_chat, (std::string_view, std::string_view), (override));
};

class MockMessages : public MessageStore {
 public:
  MOCK_METHOD(Result<std::vector<Message>>, history, (const HistoryQuery&), (override));
  MOCK_METHOD(Result<PostedMessage>, post_message,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<ReadChange>, mark_read, (std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<MessageChange>, edit_message,
              (std::string_view, std::string_view, std::string_view, std::string_view), (override));
  MOCK_METHOD(Result<MessageChange>, delete_message, (std::string_view, std::string_view, std::string_view),
              (override));
};

// The aggregates, the same in and out of a transaction; a transaction always commits.
struct MockRecords {
  // NiceMock keeps gmock from printing a warning for each call that has no expectation, which
  // would bury the real failures.
  testing::NiceMock<MockUsers> users;
  testing::NiceMock<MockTokens> tokens;
  testing::NiceMock<MockChats> chats;
  testing::NiceMock<MockMessages> messages;
};

// Holds a reference into the MockStore that made it, so it must not outlive that store. An
// expectation set on store_.records therefore holds inside a transaction as well. Nothing is
// buffered, so commit has nothing to write and dropping a transaction undoes nothing.
class MockTransaction : public Transaction {
 public:
  explicit MockTransaction(MockRecords& records) : records_(records) {}
  UserStore& users() override { return records_.users; }
  TokenStore& tokens() override { return records_.tokens; }
  ChatStore& chats() override { return records_.chats; }
  MessageStore& messages() override { return records_.messages; }
  Status commit() override { return Status{}; }

 private:
  MockRecords& records_;
};

// Beginning a transaction is written by hand and always succeeds. Trouble is brought in through
// ping or through a method of one of the aggregates.
class MockStore : public Store {
 public:
  UserStore& users() override { return records.users; }
  TokenStore& tokens() override { return records.tokens; }
  ChatStore& chats() override { return records.chats; }
  MessageStore& messages() override { return records.messages; }
  MOCK_METHOD(Status, ping, (), (override));
  Result<std::unique_ptr<Transaction>> begin() override { return transaction(); }
  // The optional is always filled, so a handler under test never meets the empty answer.
  std::optional<Result<std::unique_ptr<Transaction>>> begin_if_free() override {
    return Result<std::unique_ptr<Transaction>>(transaction());
  }

  // Public, so that tests can set expectations on the aggregates directly.
  MockRecords records;

 private:
  std::unique_ptr<Transaction> transaction() { return std::make_unique<MockTransaction>(records); }
};

// Keeps the kind of each event in the order published and drops the recipients. A test that cares
// who receives an event would have to store them as well.
class RecordingHub : public EventHub {
 public:
  void publish(const std::vector<std::string>&, const protocol::Event& event) override {
    types.emplace_back(protocol::event_type(event));
  }
  std::vector<std::string> types;
};

// Members are built in the order they are declared, whatever the initializer list says. Auth takes
// the store, hasher and limiter, and Api takes the store, Auth and hub, so those must stay
// declared ahead of their users.
class HandlersTest : public testing::Test {
 protected:
  HandlersTest()
      : hasher_(PasswordCost::minimum(), 1),
        auth_(store_, hasher_, limiter_, TokenLifetimes{}, system_wall_clock()),
        api_(store_, auth_, hub_, system_wall_clock()) {
    // Whatever is not set up otherwise finds nothing.
    set_default<Status>();
    set_default<Result<User>>();
    set_default<Result<std::int64_t>>();
    set_default<Result<Credentials>>();
    set_default<Result<Chat>>();
    set_default<Result<std::vector<ChatSummary>>>();
    set_default<Result<std::vector<Member>>>();
    set_default<Result<std::vector<Message>>>();
    set_default<Result<PostedMessage>>();
    set_default<Result<ReadChange>>();
    set_default<Result<MessageChange>>();
    set_default<Result<TokenRecord>>();
    set_default<Result<bool>>();
    // One valid access token.
    ON_CALL(store_.records.tokens, find_token(token_digest(token_), TokenKind::Access))
        .WillByDefault(Return(Result<TokenRecord>(TokenRecord{token_digest(token_), 1, "u1", INT64_MAX, false, false,
                                                         unix_seconds(std::chrono::system_clock::now())})));
  }

  // gmock can make up a return value just for built-in types and types with a default constructor,
  // so the results need one set. DefaultValue is shared by the whole process and is not cleared
  // here: the values outlast the test, and each HandlersTest sets the same ones again. A handler
  // that starts to call a method with another result type needs its own line in the constructor.
  template <class R>
  static void set_default() {
    testing::DefaultValue<R>::Set(R(fail(Fault::NotFound, "nothing")));
  }

  // Always sends the valid token. Tests that need another token, or none, call api_.handle
  // themselves.
  ApiResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return api_.handle(ApiRequest{method, target, "Bearer " + token_, body});
  }

  std::string token_ = new_token();
  testing::NiceMock<MockStore> store_;
  PasswordHasher hasher_;
  LoginLimiter limiter_;
  Auth auth_;
  RecordingHub hub_;
  Api api_;
};

TEST_F(HandlersTest, StorageFailuresAnswer503WithoutDetails) {
  // The text carries a path with the word "secret" in it, which must not come through to a client.
  Failure broken = fail(Fault::Unavailable, "database error: disk I/O error at /secret/path");
  // Each failure belongs to one request below: ping to /health, chats_of to the chat list,
  // post_message to sending, credentials to the login. WillOnce also means that a handler trying
  // the same call twice would fail the test.
  EXPECT_CALL(store_, ping()).WillOnce(Return(Status(broken)));
  EXPECT_CALL(store_.records.chats, chats_of(_)).WillOnce(Return(Result<std::vector<ChatSummary>>(broken)));
  EXPECT_CALL(store_.records.messages, post_message(_, _, _, _)).WillOnce(Return(Result<PostedMessage>(broken)));
  EXPECT_CALL(store_.records.users, credentials(_)).WillOnce(Return(Result<Credentials>(broken)));

  // A braced list is evaluated from left to right, so the requests run in the order written.
  std::vector<ApiResponse> answers = {
      call("GET", "/health"),
      call("GET", "/api/v1/chats"),
      call("POST", "/api/v1/chats/0a1b/messages", R"({"text":"hi"})"),
      api_.handle(ApiRequest{"POST", "/api/v1/auth/login", "", R"({"username":"olga","password":"password1"})"}),
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 503u) << answer.body;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << answer.body;
    // Throws if the body is not JSON, and that fails the test too.
    Json body = Json::parse(answer.body);
    EXPECT_TRUE(body["error"]["message"].is_string());
  }
  // A message that was not stored must not be announced.
  EXPECT_TRUE(hub_.types.empty());
}

TEST_F(HandlersTest, TokenLookupFailureIsNotMistakenForALogout) {
  // A second token is needed because an expectation on find_token takes over the whole method:
  // from then on gmock reports a lookup that matches no expectation, token_ included, as a
  // failure.
  std::string other = new_token();
  EXPECT_CALL(store_.records.tokens, find_token(token_digest(other), TokenKind::Access))
      .WillOnce(Return(Result<TokenRecord>(fail(Fault::Unavailable, "locked"))));
  auto answer = api_.handle(ApiRequest{"GET", "/api/v1/users/me", "Bearer " + other, ""});
  EXPECT_EQ(answer.status, 503u);  // a 401 would make the client drop a good session
}

TEST_F(HandlersTest, BodiesNestedBeyondTheBoundAreRefusedAsNotJson) {
  // The brackets balance, so the bodies are well-formed JSON and nothing but their depth of 2000
  // can be the reason for the 400.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  auto answer = api_.handle(ApiRequest{"POST", "/api/v1/auth/login", "",
                                       R"({"username":"olga","password":"password1","extra":)" + deep + "}"});
  EXPECT_EQ(answer.status, 400u) << answer.body;
  // The same bound has to hold for a logged-in user, on a route that reads its body elsewhere.
  answer = call("POST", "/api/v1/chats/0a1b/messages", R"({"text":"hi","extra":)" + deep + "}");
  EXPECT_EQ(answer.status, 400u) << answer.body;
}

TEST_F(HandlersTest, AnyBodyBytesGetAnAnswerNotACrash) {
  const std::vector<std::string> bodies = {
      "", "{", "null", "[]", "\"text\"", R"({"text":null})", R"({"text":["a"]})", R"({"text":"a","text":"b"})",
      std::string("{\"text\":\"\0\"}", 12), "\xff\xfe{}", R"({"text":"\ud800"})", std::string(1000, '['),
  };
  for (const auto& body : bodies) {
    for (const auto* target : {"/api/v1/chats/0a1b/messages", "/api/v1/messages/0a1b", "/api/v1/auth/login",
                               "/api/v1/auth/refresh"}) {
      // Both methods go to each target, whether or not the route takes them: 12 bodies, 4 targets
      // and 2 methods make 96 requests.
      for (const auto* method : {"POST", "PATCH"}) {
        auto answer = call(method, target, body);
        EXPECT_GE(answer.status, 200u);
        // The false turns exceptions off, so bad JSON comes back as a discarded value and the
        // message can show the body. An empty answer is refused as well, since it does not parse.
        EXPECT_FALSE(Json::parse(answer.body, nullptr, false).is_discarded()) << answer.body;
      }
    }
  }
}

}  // namespace
}  // namespace kc::server::test
