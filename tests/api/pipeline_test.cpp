// The authorised request, its one refresh-and-retry, and how answers become
// values or errors, each case against a loopback server.

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/paths.hpp"
#include "api/client.hpp"
#include "api/client_support.hpp"
#include "support/test_server.hpp"

namespace kc {
namespace {

using test::Reply;

// The refresh answer that hands over a complete pair. Its values must match kNew, which the cases
// expect to find stored after a successful refresh.
constexpr const char* kNewTokens = R"({"tokens":{"access_token":"a2","refresh_token":"r2"}})";

// The answer's first `n` bytes, then the connection closes: a body cut short.
Reply cut_short(unsigned status, std::size_t declared, std::string sent) {
  // The body is only the part that is sent; the length announced for it is set separately below.
  Reply reply = Reply::json(status, std::move(sent));
  // Declares more than is sent. With 100 declared and `{"tokens":` sent, 10 bytes arrive and the
  // client is still owed 90 when the stream ends.
  reply.headers.emplace_back("Content-Length", std::to_string(declared));
  // Without the close the client would wait for the missing bytes until its time-out, instead of
  // seeing the stream end early.
  reply.close_after = true;
  return reply;
}

// `reply`, then the connection closes.
Reply closing(Reply reply) {
  // The reply is taken by value, so a temporary can be wrapped inside a table row and the caller's
  // own reply is never changed.
  reply.close_after = true;
  return reply;
}

// One row of the table: the tokens a client starts with, what the server answers, and what must
// come out. Rows are filled by position, so reordering the fields means reordering every row.
struct PipelineCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
  // failure would show the raw bytes of the struct.
  friend void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }
  test::Tokens tokens;
  // Used up in order, one per request. After a 401 the second entry answers the refresh and the
  // third answers the retry.
  std::vector<Reply> replies;
  // Exactly one of the two.
  std::optional<Json> value;
  std::optional<ApiError> error;  // Json and Network errors: the kind only
  // Counts the refresh as well: a 401, the refresh and the retry make 3. A request whose
  // connection is closed without an answer counts too.
  std::size_t requests_seen;
  // The pair the client holds at the end, which shows whether a refresh replaced both tokens or
  // left both alone.
  test::Tokens tokens_after;
};

class PipelineTest : public ::testing::TestWithParam<PipelineCase> {};

// Sends one POST with the row's tokens, then checks the result, the number of requests and the
// stored pair. The last two catch a right result that was reached by a wrong path, such as an
// extra refresh.
TEST_P(PipelineTest, AuthorisedRequest) {
  const PipelineCase& c = GetParam();
  test::TestServer server;
  server.script(c.replies);

  auto run = test::run_client(server.url(), c.tokens, [](ApiClient& client) {
    return client.request(HttpMethod::Post, protocol::api_path("/things"), Json{{"k", "v"}});
  });

  if (c.value) {
    // ASSERT stops the test here, because the next line reads the value and a failed result has
    // none. The streamed error text is evaluated only when the assertion fails.
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    EXPECT_EQ(*run.result, *c.value);
  } else {
    ASSERT_FALSE(run.result.ok()) << run.result->dump();
    const ApiError& error = run.result.error();
    EXPECT_EQ(error.kind(), c.error->kind()) << error.text();
    EXPECT_EQ(error.status(), c.error->status());
    // For these two kinds the rows pass an empty text as a placeholder, so comparing messages
    // would fail on the real parser or network text. For the others the exact message is part of
    // the expectation.
    if (c.error->kind() != ApiError::Kind::Json && c.error->kind() != ApiError::Kind::Network) {
      EXPECT_EQ(error.message(), c.error->message());
    }
  }
  EXPECT_EQ(server.request_count(), c.requests_seen);
  EXPECT_EQ(run.tokens_after.access, c.tokens_after.access);
  EXPECT_EQ(run.tokens_after.refresh, c.tokens_after.refresh);
}

// The starting pair. A row that also expects it at the end proves that a failed refresh did not
// store half of a new pair.
const test::Tokens kOld{"a1", "r1"};
const test::Tokens kNew{"a2", "r2"};

// An empty `{}` in the value or error place means "not expected", while Json(nullptr) is a present
// value holding JSON null. A failed refresh ends at 2 requests with kOld. Once the refresh
// succeeds there are 3 requests and kNew stays stored, even if the retry gets another 401, which
// is then reported as a server error and starts no second refresh. The last argument turns each
// row's name into the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, PipelineTest,
    ::testing::Values(
        // The refresh-and-retry.
        PipelineCase{"NoAccessTokenSendsNothing", {"", "r1"}, {}, {}, ApiError::unauthorized(), 0, {"", "r1"}},
        PipelineCase{"Unauthorized401WithoutRefreshToken", {"a1", ""},
                     {Reply::json(401, "")}, {}, ApiError::unauthorized(), 1, {"a1", ""}},
        PipelineCase{"RefreshAnswerWithOnlyAccessTokenKeepsOldPair", kOld,
                     {Reply::json(401, ""), Reply::json(200, R"({"tokens":{"access_token":"a2"}})")}, {},
                     ApiError::unauthorized(), 2, kOld},
        PipelineCase{"RefreshAnswerWithEmptyTokenKeepsOldPair", kOld,
                     {Reply::json(401, ""), Reply::json(200, R"({"tokens":{"access_token":"","refresh_token":"r2"}})")},
                     {}, ApiError::unauthorized(), 2, kOld},
        PipelineCase{"RefreshAnswerWithNumbersForTokens", kOld,
                     {Reply::json(401, ""), Reply::json(200, R"({"tokens":{"access_token":1,"refresh_token":2}})")},
                     {}, ApiError::unauthorized(), 2, kOld},
        PipelineCase{"RefreshRefusedIsUnauthorized", kOld,
                     {Reply::json(401, ""), Reply::json(401, R"({"error":{"message":"expired"}})")}, {},
                     ApiError::unauthorized(), 2, kOld},
        PipelineCase{"RefreshAnswerNotJsonIsUnauthorized", kOld,
                     {Reply::json(401, ""), Reply::json(200, "tokens?")}, {}, ApiError::unauthorized(), 2, kOld},
        PipelineCase{"RefreshAnswerCutShortIsUnauthorized", kOld,
                     {Reply::json(401, ""), cut_short(200, 100, R"({"tokens":)")}, {}, ApiError::unauthorized(), 2,
                     kOld},
        PipelineCase{"RefreshWithoutAnswerIsNetworkError", kOld, {Reply::json(401, ""), Reply::close()}, {},
                     ApiError::network(""), 2, kOld},
        PipelineCase{"SecondUnauthorizedIsReturnedAsServerError", kOld,
                     {Reply::json(401, ""), Reply::json(200, kNewTokens),
                      Reply::json(401, R"({"error":{"message":"still no"}})")},
                     {}, ApiError::server(401, "still no"), 3, kNew},
        PipelineCase{"RetryAfterRefreshSucceeds", kOld,
                     {Reply::json(401, ""), Reply::json(200, kNewTokens), Reply::json(200, R"({"done":true})")},
                     Json{{"done", true}}, {}, 3, kNew},
        PipelineCase{"ForbiddenIsNotRefreshed", kOld, {Reply::json(403, "")}, {}, ApiError::server(403, "Forbidden"),
                     1, kOld},
        // Error answers.
        PipelineCase{"ErrorMessageFromBody", kOld, {Reply::json(404, R"({"error":{"message":"chat not found"}})")},
                     {}, ApiError::server(404, "chat not found"), 1, kOld},
        PipelineCase{"EmptyErrorMessageIsStillTheMessage", kOld, {Reply::json(400, R"({"error":{"message":""}})")},
                     {}, ApiError::server(400, ""), 1, kOld},
        PipelineCase{"ErrorBodyNotJsonGivesReasonPhrase", kOld, {Reply::text(500, "<html>oops</html>")}, {},
                     ApiError::server(500, "Internal Server Error"), 1, kOld},
        PipelineCase{"ErrorBodyWithoutMessageGivesReasonPhrase", kOld, {Reply::json(500, R"({"detail":"x"})")}, {},
                     ApiError::server(500, "Internal Server Error"), 1, kOld},
        PipelineCase{"ErrorMemberAsPlainStringGivesReasonPhrase", kOld, {Reply::json(400, R"({"error":"boom"})")},
                     {}, ApiError::server(400, "Bad Request"), 1, kOld},
        PipelineCase{"ErrorMessageNotAStringGivesReasonPhrase", kOld,
                     {Reply::json(409, R"({"error":{"message":42}})")}, {}, ApiError::server(409, "Conflict"), 1,
                     kOld},
        PipelineCase{"UnregisteredStatusGivesError", kOld, {Reply::json(432, "")}, {}, ApiError::server(432, "error"),
                     1, kOld},
        PipelineCase{"RedirectIsNotFollowed", kOld, {[] {
                       // Built in a lambda called on the spot, because the extra header has to be
                       // added inside the table expression.
                       Reply r = Reply::text(302, "");
                       // Following this would produce a second request, which the expected count
                       // of 1 would reveal.
                       r.headers.emplace_back("Location", "/elsewhere");
                       return r;
                     }()},
                     {}, ApiError::server(302, "Found"), 1, kOld},
        // Success answers.
        PipelineCase{"EmptyBodyIsNull", kOld, {Reply::json(200, "")}, Json(nullptr), {}, 1, kOld},
        PipelineCase{"NoContentIsNull", kOld, {Reply::json(204, "")}, Json(nullptr), {}, 1, kOld},
        PipelineCase{"WhitespaceOnlyBodyIsJsonError", kOld, {Reply::json(200, " \n")}, {}, ApiError::json(""), 1,
                     kOld},
        PipelineCase{"ArrayBody", kOld, {Reply::json(200, "[1,2]")}, Json::array({1, 2}), {}, 1, kOld},
        PipelineCase{"ScalarBody", kOld, {Reply::json(201, "\"x\"")}, Json("x"), {}, 1, kOld},
        PipelineCase{"TrailingNewlineAccepted", kOld, {Reply::json(200, "{\"a\":1}\n")}, Json{{"a", 1}}, {}, 1, kOld},
        PipelineCase{"SecondValueIsJsonError", kOld, {Reply::json(200, "{\"a\":1} {\"b\":2}")}, {},
                     ApiError::json(""), 1, kOld},
        PipelineCase{"InvalidJsonIsJsonError", kOld, {Reply::json(200, "{\"a\":")}, {}, ApiError::json(""), 1, kOld},
        PipelineCase{"BodyCutShortIsNetworkError", kOld, {cut_short(200, 100, R"({"a":)")}, {}, ApiError::network(""),
                     1, kOld},
        PipelineCase{"NoAnswerIsNetworkError", kOld, {Reply::close()}, {}, ApiError::network(""), 1, kOld},
        // Faults a broken or hostile server can send.
        PipelineCase{"NestedTwoThousandLevelsIsJsonError", kOld,
                     {Reply::json(200, std::string(2000, '[') + std::string(2000, ']'))}, {}, ApiError::json(""), 1,
                     kOld},
        PipelineCase{"InvalidUtf8InAStringIsJsonError", kOld, {Reply::json(200, "{\"text\":\"a\xff\xfe\"}")}, {},
                     ApiError::json(""), 1, kOld},
        PipelineCase{"MalformedStatusLineIsNetworkError", kOld,
                     {closing(Reply::bytes("HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}"))}, {},
                     ApiError::network(""), 1, kOld},
        PipelineCase{"GarbageInsteadOfAnAnswerIsNetworkError", kOld,
                     {closing(Reply::bytes(std::string("\x00\x01\xff garbage\r\n\r\n", 15)))}, {},
                     ApiError::network(""), 1, kOld}),
    [](const ::testing::TestParamInfo<PipelineCase>& case_info) { return std::string(case_info.param.name); });

// Looks inside the three requests that the table above only counts: the original, the refresh and
// the retry.
TEST(PipelineRetryTest, RetryCarriesNewTokenAndSameBody) {
  test::TestServer server;
  server.script({Reply::json(401, ""), Reply::json(200, kNewTokens), Reply::json(200, "{}")});

  auto run = test::run_client(server.url(), kOld, [](ApiClient& client) {
    return client.request(HttpMethod::Post, protocol::api_path("/chats/c1/messages"), Json{{"text", "привет"}});
  });

  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  std::vector<test::RecordedRequest> seen = server.requests();
  // Must be an ASSERT, since the checks below index up to seen[2].
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/v1/auth/refresh");
  // The refresh identifies itself by the refresh token in its body; the access token that was just
  // refused is not sent along.
  EXPECT_FALSE(seen[1].has_header("Authorization"));
  EXPECT_EQ(seen[1].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The retry must read the token again after the refresh; a header kept from the first attempt
  // would still say a1.
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer a2");
  // Index 0 is the original and 2 the retry; 1 is the refresh, which has its own target and body.
  // Method, target and body must all survive being sent twice.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/api/v1/chats/c1/messages");
    EXPECT_EQ(seen[i].body, R"({"text":"привет"})");
  }
}

// A token is written into a header: control characters in it must never reach the wire.
class RefusedTokenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RefusedTokenTest, NothingIsSent) {
  test::TestServer server;
  // Only the access token is bad; the refresh token is an ordinary one, so it cannot be the cause
  // of the failure.
  auto run = test::run_client(server.url(), {GetParam(), "r1"}, [](ApiClient& client) { return client.me(); });
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  // Stronger than counting requests: the token is refused before a connection is even opened.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

// Covers CR LF, each of the two alone, tab, DEL and NUL. The last string needs its explicit length
// of 3, because construction from the bare literal would stop at the NUL and leave a harmless "a".
INSTANTIATE_TEST_SUITE_P(Tokens, RefusedTokenTest,
                         ::testing::Values(std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                           std::string("a\rb"), std::string("a\tb"), std::string("a\x7f"),
                                           std::string("a\0b", 3)));

TEST(RequestFunctionsTest, TokensStartEmptyAndAreReplacedTogether) {
  boost::asio::io_context io;
  // `io` is never run and no request is made, so nothing has to listen on this port.
  ApiClient client(io.get_executor(), "http://127.0.0.1:1///");
  // All three trailing slashes are dropped, so appending a path that begins with "/" gives no
  // double slash.
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(client.access_token(), "");
  EXPECT_EQ(client.refresh_token(), "");
  client.set_tokens("a", "r");
  EXPECT_EQ(client.access_token(), "a");
  EXPECT_EQ(client.refresh_token(), "r");
}

TEST(RequestFunctionsTest, UnparsableBaseUrlFailsAsNetworkError) {
  for (const char* base : {"http://bad host", "ftp://127.0.0.1", "127.0.0.1:8080", ""}) {
    // Names the address in a failure message, since every pass of the loop reports the same source
    // lines.
    SCOPED_TRACE(base);
    auto run = test::run_client(base, kOld, [](ApiClient& client) { return client.me(); });
    // A failure here leaves the whole test, so the remaining addresses are then not tried.
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  }
}

}  // namespace
}  // namespace kc
