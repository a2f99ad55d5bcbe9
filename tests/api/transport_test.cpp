// The HTTP transport under the client: connection reuse, time-outs, answer
// limits and TLS, against loopback servers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/paths.hpp"
#include "api/client.hpp"
#include "api/client_support.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using Clock = std::chrono::steady_clock;

// The access token must not be empty: the client would answer Unauthorized without sending
// anything, and no transport would be exercised.
const test::Tokens kTokens{"acc", "ref"};

// Makes `count` sequential requests and returns how many succeeded.
auto sequential_requests(int count) {
  // The coroutine reads `count` through the lambda object, not from its own frame, so the lambda
  // must stay alive until the coroutine has finished.
  return [count](ApiClient& client) -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      Result<Json> answer = co_await client.request(HttpMethod::Get, protocol::api_path("/n/" + std::to_string(i)));
      // Comparing with the request's own number makes an answer delivered to the wrong request
      // count as a failure, not just a missing one.
      if (answer.ok() && *answer == Json{{"n", i}}) ++ok;
    }
    co_return ok;
  };
}

// Answers "/api/v1/n/<i>" with {"n":i}, shaped further by `shape`.
test::Handler numbered(std::function<void(Reply&)> shape = {}) {
  return [shape](const test::RecordedRequest& request) {
    // Takes what follows the last slash, so "/api/v1/n/7" gives "7".
    const std::string n = request.target.substr(request.target.rfind('/') + 1);
    // The number is pasted in without quotes, giving {"n":7}, which compares equal to the integer
    // the caller expects.
    Reply reply = Reply::json(200, "{\"n\":" + n + "}");
    // The default `shape` is an empty function, and calling that would throw
    // std::bad_function_call.
    if (shape) shape(reply);
    return reply;
  };
}

// A request may start on the kept connection only after the previous answer has been read to its
// end, so one connection for ten requests also shows that each body is fully consumed.
TEST(ConnectionReuseTest, TenSequentialRequestsShareOneConnection) {
  test::TestServer server;
  server.set_handler(numbered());
  auto run = test::run_client(server.url(), kTokens, sequential_requests(10));
  // Here the result is the plain count returned by the coroutine, not a Result.
  EXPECT_EQ(run.result, 10);
  EXPECT_EQ(server.request_count(), 10u);
  EXPECT_EQ(server.connection_count(), 1u);
}

// However a server ends its connections, every request gets its answer.
struct ClosingCase {
  const char* name;
  friend void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }
  // Applied to every reply by numbered(), after status and body are set, so it may read the body.
  std::function<void(Reply&)> shape;
};

class ServerClosesTest : public ::testing::TestWithParam<ClosingCase> {};

// Each connection serves one answer and is then finished, so ten requests need exactly ten. Fewer
// would mean an answer came over a connection that should have ended; more would mean connections
// opened for nothing.
TEST_P(ServerClosesTest, EveryRequestIsAnswered) {
  test::TestServer server;
  server.set_handler(numbered(GetParam().shape));
  auto run = test::run_client(server.url(), kTokens, sequential_requests(10));
  EXPECT_EQ(run.result, 10);
  EXPECT_EQ(server.connection_count(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ServerClosesTest,
    ::testing::Values(ClosingCase{"Silently", [](Reply& r) { r.close_after = true; }},
                      ClosingCase{"Announced",
                                  [](Reply& r) {
                                    // The header tells the client in advance not to keep the
                                    // connection. The silent case gives no such hint, so there the
                                    // client can learn of the close only from the socket.
                                    r.headers.emplace_back("Connection", "close");
                                    r.close_after = true;
                                  }},
                      ClosingCase{"BodyUntilClose",
                                  [](Reply& r) {
                                    // With no declared length the end of the stream marks the end
                                    // of the body, so close_after is required for the client to
                                    // finish reading.
                                    r.content_length = false;
                                    r.close_after = true;
                                  }},
                      ClosingCase{"Http10",
                                  [](Reply& r) {
                                    // HTTP/1.0 without a keep-alive header means the connection is
                                    // not persistent. close_after is not set, so it is the version
                                    // in the status line that must keep the client from reusing
                                    // the connection.
                                    r.raw = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) +
                                            "\r\n\r\n" + r.body;
                                  }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A request that fails on a reused connection before any byte of the answer
// is sent once more on a fresh one; nothing else is retried.
struct RetryCase {
  const char* name;
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Reply> replies;  // the first one always succeeds and keeps the connection
  // Whether both calls are expected to succeed. The first always gets a good reply, so a false
  // value speaks about the second.
  bool second_ok;
  // Includes the first, successful request and any resend.
  std::size_t requests;
  std::size_t connections;
};

class StaleConnectionTest : public ::testing::TestWithParam<RetryCase> {};

// The first me() opens a connection and leaves it idle; the second one reuses it and meets the
// row's replies. The counts then show whether the request was sent again and over which
// connection.
TEST_P(StaleConnectionTest, RetriesOnlyUnansweredRequestsOnReusedConnections) {
  test::TestServer server;
  // Answers the first me() and keeps the connection open. Without it the row's first reply would
  // hit a fresh connection, and the rule for reused ones would not be tested.
  std::vector<Reply> replies{Reply::json(200, "{}")};
  replies.insert(replies.end(), GetParam().replies.begin(), GetParam().replies.end());
  server.script(replies);

  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) -> boost::asio::awaitable<bool> {
    Result<Json> first = co_await client.me();
    Result<Json> second = co_await client.me();
    co_return first.ok() && second.ok();
  });

  EXPECT_EQ(run.result, GetParam().second_ok);
  EXPECT_EQ(server.request_count(), GetParam().requests);
  EXPECT_EQ(server.connection_count(), GetParam().connections);
}

// In the first row request 1 uses connection 1, request 2 is dropped on it, and the resend
// succeeds on connection 2: 3 requests, 2 connections. In the second row the resend is dropped
// too, but on a fresh connection, so there is no fourth request. In the third row part of an
// answer has arrived, so nothing is resent: 2 requests, 1 connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleConnectionTest,
    ::testing::Values(RetryCase{"ClosedBeforeAnswerIsRetried", {Reply::close(), Reply::json(200, "{}")}, true, 3, 2},
                      RetryCase{"FreshConnectionIsNotRetried", {Reply::close(), Reply::close()}, false, 3, 2},
                      RetryCase{"PartialAnswerIsNotRetried",
                                {[] {
                                  // Breaks off in the middle of a header name: some bytes of the
                                  // answer have arrived, but no complete header block.
                                  Reply r = Reply::bytes("HTTP/1.1 200 OK\r\nContent-Le");
                                  // Ends the stream at once, so the request fails on the broken
                                  // answer and not on a time-out.
                                  r.close_after = true;
                                  return r;
                                }()},
                                false, 2, 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// A request other than GET is never sent twice: the server may already have
// acted on it (a message posted, a refresh token spent) before dropping the line.
TEST(NoResendTest, PostTheServerHandledBeforeDroppingTheConnectionIsNotSentAgain) {
  test::TestServer server;
  // The second entry takes the POST and closes without a byte of answer, which for a GET on a
  // reused connection would lead to a resend.
  server.script({Reply::json(200, "{}"), Reply::close()});
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) -> boost::asio::awaitable<Result<Json>> {
    Result<Json> first = co_await client.me();
    // Hands back the first error, so a failed start is not hidden. The request count below tells
    // that failure apart from the expected one.
    if (!first.ok()) co_return first;
    Json body{{"text", "hi"}};
    co_return co_await client.request(HttpMethod::Post, protocol::api_path("/chats/c1/messages"), std::move(body));
  });
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  // The GET and a single POST. A resend would make it 3, and would also open a second connection.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connection_count(), 1u);
}

// The counterpart of the test above. Since a POST is not resent after a failure, the client has to
// notice that the idle connection is dead before writing to it, and open a new one.
TEST(NoResendTest, PostAfterTheServerClosedTheIdleConnectionGoesOutOnceOnAFreshOne) {
  test::TestServer server;
  Reply first = Reply::json(200, "{}");
  // Closes after the answer without announcing it, so the client may still be holding the
  // connection as reusable.
  first.close_after = true;
  server.script({first, Reply::json(201, R"({"id":"m1"})")});
  auto run = test::run_client(
      server.url(), kTokens, [&server](ApiClient& client) -> boost::asio::awaitable<Result<Json>> {
        // Leaves behind the idle connection that the server is about to close.
        Result<Json> me = co_await client.me();
        if (!me.ok()) co_return me;
        // Nothing else is in flight, so holding this pool thread is harmless.
        if (!server.wait_for_closed_connections(1)) co_return ApiError::network("the server kept the connection");
        Json body{{"text", "hi"}};
        co_return co_await client.request(HttpMethod::Post, protocol::api_path("/chats/c1/messages"), std::move(body));
      });
  ASSERT_TRUE(run.result.ok()) << run.result.error().text();
  std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"text":"hi"})");
  // Connections are numbered from 1. The GET used the first, so 2 proves the POST did not go to
  // the closed one.
  EXPECT_EQ(seen[1].connection, 2u);
}

// Name resolution cannot be stopped once running: a lookup that never answers
// still ends each attempt at the connect time-out, and a late answer is dropped.
TEST(TimeoutTest, ResolverThatNeverAnswersIsBoundedByTheConnectTimeout) {
  // Guards `pending`, which the resolve hook fills and the coroutine empties, possibly on
  // different threads.
  std::mutex mutex;
  std::vector<net::ResolveDone> pending;
  std::size_t lookups = 0;
  ApiClientOptions options;
  options.connect_timeout = 100ms;
  options.health_retry_delay = 50ms;
  // Stores the callback and never calls it, so only the connect time-out can end the attempt. The
  // hook refers to locals of this test, which must therefore outlive the client.
  options.resolve = [&](const std::string&, const std::string&, net::ResolveDone done) {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(done));
  };
  const Clock::time_point start = Clock::now();
  auto run = test::run_client(
      "http://messenger.test", {},
      [&](ApiClient& client) -> boost::asio::awaitable<bool> {
        const bool healthy = co_await client.health();
        // Locked only after the last co_await. A lock held across a suspension could block the
        // hook, and the coroutine could resume on a thread that does not own the mutex.
        std::lock_guard lock(mutex);
        // Has to be read before the list is cleared below.
        lookups = pending.size();
        // Late answers, given (and let go of) while the executor still runs.
        for (net::ResolveDone& done : pending) done({}, {});
        pending.clear();
        co_return healthy;
      },
      options);
  const auto elapsed = Clock::now() - start;
  EXPECT_FALSE(run.result);
  // One lookup per attempt: the health probe tries three times before giving up.
  EXPECT_EQ(lookups, 3u);
  // Three attempts of 100 ms and the two pauses of 50 ms between them make at least 400 ms.
  EXPECT_GE(elapsed, 3 * 100ms + 2 * 50ms);
  // Unbounded, it would never end; the default connect bound alone would be 6 s per attempt.
  EXPECT_LT(elapsed, 3s);
}

TEST(TimeoutTest, ServerThatNeverAnswersFailsAfterTheRequestTimeout) {
  test::TestServer server;
  // Accepts the request and never answers, so connecting succeeds and only the request time-out is
  // left to end it.
  server.script({Reply::stall()});
  ApiClientOptions options;
  options.request_timeout = 300ms;
  const Clock::time_point start = Clock::now();
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.me(); }, options);
  const auto elapsed = Clock::now() - start;

  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  // The kind alone would also match a dropped connection; the text shows that it was the time-out.
  EXPECT_NE(run.result.error().message().find("timeout"), std::string::npos) << run.result.error().message();
  // The configured time-out ended it, not the default one.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, REQUEST_TIMEOUT / 2);
  // A timed-out request is not tried again.
  EXPECT_EQ(server.request_count(), 1u);
}

// As in the retried case above, a reused connection yields no byte of an answer, but here it stays
// open. Running out of time must not count as a stale connection, or the request would go out
// twice and take twice as long.
TEST(TimeoutTest, TimedOutRequestOnReusedConnectionIsNotSentAgain) {
  test::TestServer server;
  server.script({Reply::json(200, "{}"), Reply::stall()});
  ApiClientOptions options;
  options.request_timeout = 300ms;
  auto run = test::run_client(
      server.url(), kTokens,
      [](ApiClient& client) -> boost::asio::awaitable<Result<Json>> {
        Result<Json> first = co_await client.me();
        // Without a good first answer there is no reused connection to test.
        if (!first.ok()) co_return first;
        co_return co_await client.me();
      },
      options);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TimeoutTest, SlowBodyCountsAgainstTheWholeRequest) {
  // Headers come at once, the body never: the total time-out still ends it.
  test::TestServer server;
  // Four of the ten declared bytes are sent and the connection stays open. The client has a valid
  // header block and waits for the other six, so a time-out covering only the headers would not
  // help.
  Reply head = Reply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
  server.script({head});
  server.set_handler([](const test::RecordedRequest&) { return Reply::stall(); });
  ApiClientOptions options;
  options.request_timeout = 300ms;
  const Clock::time_point start = Clock::now();
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.me(); }, options);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  EXPECT_NE(run.result.error().message().find("timeout"), std::string::npos) << run.result.error().message();
  EXPECT_LT(Clock::now() - start, REQUEST_TIMEOUT / 2) << "the configured time-out, not the default one";
}

TEST(TimeoutTest, ConnectTimeoutBoundsAnUnansweredConnect) {
  // A listener that never accepts, with its backlog filled: further connection
  // attempts get no answer at all, as from a host that drops packets.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  // Port 0 lets the system choose a free port; the real number is read back after bind, before
  // anyone connects.
  boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  listener.open(endpoint.protocol());
  listener.bind(endpoint);
  // Asks for the smallest backlog, so that a few pending connections are enough to fill it.
  listener.listen(0);
  endpoint = listener.local_endpoint();
  // Keeps the sockets alive for the whole test; destroying them would close them and could free
  // places in the queue.
  std::vector<boost::asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 3; ++i) {
    // Started, never completed: `io` does not run.
    fillers.emplace_back(io).async_connect(endpoint, [](const boost::system::error_code&) {});
  }

  ApiClientOptions options;
  options.connect_timeout = 300ms;
  // Far above the connect bound, so the elapsed time tells which of the two ended the attempt:
  // about 300 ms or 10 s.
  options.request_timeout = 10s;
  const Clock::time_point start = Clock::now();
  auto run = test::run_client("http://127.0.0.1:" + std::to_string(endpoint.port()), kTokens,
                              [](ApiClient& client) { return client.me(); }, options);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  EXPECT_NE(run.result.error().message().find("timeout"), std::string::npos) << run.result.error().message();
  // The connect bound ended it, not the request's.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, options.request_timeout / 2);
}

TEST(TimeoutTest, ClosedPortFailsAtOnceWithTheSystemsText) {
  // Nothing listens on this port, so the system refuses the connection at once and no time-out is
  // involved.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port());
  auto run = test::run_client(url, kTokens, [](ApiClient& client) { return client.me(); });
  ASSERT_FALSE(run.result.ok());
  // The status is 0 because no HTTP answer was ever received.
  test::expect_error(run.result.error(), ApiError::Kind::Network, 0, "Connection refused");
  // text() puts a Russian prefix for the error kind before the bare message; message() itself has
  // no prefix.
  EXPECT_EQ(run.result.error().text(), "ошибка сети: Connection refused");
}

// Answers larger than the limit fail instead of exhausting memory.
struct LimitCase {
  const char* name;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
  // Passed to the client as max_answer_bytes; an answer of exactly this size is still accepted.
  std::size_t limit;
  Reply reply;
  bool ok;
};

class AnswerLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Serves one prepared answer and checks that the limit decides the outcome. An oversized answer
// must fail as Network and not as Json, so a truncated body never reaches the parser.
TEST_P(AnswerLimitTest, LargeAnswersFailAsNetworkError) {
  test::TestServer server;
  server.script({GetParam().reply});
  ApiClientOptions options;
  options.max_answer_bytes = GetParam().limit;
  auto run = test::run_client(server.url(), kTokens, [](ApiClient& client) { return client.me(); }, options);
  if (GetParam().ok) {
    EXPECT_TRUE(run.result.ok()) << run.result.error().text();
  } else {
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  }
}

// The two quotes are part of the size: 1000 gives 998 letters. `size` must be at least 2, because
// the unsigned subtraction would otherwise wrap to a huge length.
std::string json_string_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

Reply chunked(const std::string& body) {
  // Carries no total length, so the client can notice an oversized body only while adding up the
  // chunks.
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Cuts the body into pieces of 100 bytes: 1500 bytes make 15 chunks. substr shortens the last
  // piece if fewer bytes are left.
  for (std::size_t at = 0; at < body.size(); at += 100) {
    std::string chunk = body.substr(at, 100);
    char size[16];
    // Chunk sizes are written in hexadecimal without a prefix, so 100 becomes "64". No piece
    // exceeds 100 bytes, so the buffer is ample.
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    raw += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  // The chunk of size zero ends the body; without it the client would keep waiting for more.
  raw += "0\r\n\r\n";
  return Reply::bytes(raw);
}

// 1000 bytes pass and 1001 fail, which pins the limit as inclusive. The accepted chunked body has
// 900 bytes in 9 chunks and stays under 1000 even with its chunk framing. HugeHeader has a body of
// two bytes, so what fails there is the 200000-byte header.
INSTANTIATE_TEST_SUITE_P(
    Limits, AnswerLimitTest,
    ::testing::Values(LimitCase{"AtLimit", 1000, Reply::json(200, json_string_of_size(1000)), true},
                      LimitCase{"OverLimit", 1000, Reply::json(200, json_string_of_size(1001)), false},
                      LimitCase{"ChunkedOverLimit", 1000, chunked(json_string_of_size(1500)), false},
                      LimitCase{"ChunkedUnderLimit", 1000, chunked(json_string_of_size(900)), true},
                      LimitCase{"UntilCloseOverLimit", 1000,
                                [] {
                                  Reply r = Reply::json(200, json_string_of_size(1500));
                                  // Neither a length nor chunks: the body runs until the close, so
                                  // the limit has to be applied to the bytes as they arrive.
                                  r.content_length = false;
                                  r.close_after = true;
                                  return r;
                                }(),
                                false},
                      // The default limit: a declared length beyond it fails before any body is read.
                      LimitCase{"DeclaredBeyondDefault", MAX_ANSWER_BYTES,
                                Reply::bytes("HTTP/1.1 200 OK\r\nContent-Length: " +
                                             std::to_string(MAX_ANSWER_BYTES + 1) + "\r\n\r\n"),
                                false},
                      LimitCase{"HugeHeader", MAX_ANSWER_BYTES,
                                Reply::bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                                             "\r\nContent-Length: 2\r\n\r\n{}"),
                                false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ConcurrencyTest, SimultaneousRequestsOnOneClientEachGetTheirAnswer) {
  test::TestServer server;
  // The delay keeps the answers outstanding long enough for the requests to overlap instead of
  // running one after another.
  server.set_handler(numbered([](Reply& r) { r.delay = 50ms; }));
  boost::asio::thread_pool pool(4);
  std::vector<std::future<bool>> done;
  {
    // Lives in an inner block so that it is destroyed while the pool it runs on still exists.
    ApiClient client(pool.get_executor(), server.url());
    client.set_tokens("acc", "ref");
    for (int i = 0; i < 6; ++i) {
      // `i` is captured by value because the loop moves on before the coroutine runs. `client` is
      // captured by reference, which is valid because the futures are all waited for inside this
      // block.
      done.push_back(boost::asio::co_spawn(
          pool,
          [&client, i]() -> boost::asio::awaitable<bool> {
            Result<Json> answer = co_await client.request(HttpMethod::Get, protocol::api_path("/n/" + std::to_string(i)));
            co_return answer.ok() && *answer == Json{{"n", i}};
          },
          boost::asio::use_future));
    }
    // get() blocks until that request is done and rethrows an exception from its coroutine. A
    // swapped answer fails as well, since each one must carry its own number.
    for (auto& d : done) EXPECT_TRUE(d.get());
  }
  pool.join();
  EXPECT_EQ(server.request_count(), 6u);
}

// https against the loopback server with a test CA.
struct TlsCase {
  const char* name;
  friend void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
  // Not owned: the identity must outlive the server that presents it.
  const test::TlsIdentity* identity;
  // Goes into the URL, and so is the name or address the certificate is checked against.
  const char* host;
  // When false, the test CA is not added and the client is left with its built-in roots.
  bool trust_test_ca;
  bool ok;
};

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

// Built on first use and kept for the rest of the run, so the identity issued from it can be used
// while the test table is being set up.
const test::TestCa& unknown_ca() {
  static const test::TestCa ca("unknown test CA");
  return ca;
}

const test::TlsIdentity& unknown_ca_identity() {
  // Names the right host and address, so the unknown issuer is the only thing wrong with this
  // certificate.
  static const test::TlsIdentity identity = unknown_ca().issue({"localhost"}, {"127.0.0.1"});
  return identity;
}

TEST_P(TlsTest, VerifiesIssuerAndHostName) {
  test::TestServer server({.tls = GetParam().identity});
  server.set_handler(numbered());
  ApiClientOptions options;
  if (GetParam().trust_test_ca) options.extra_trust_anchors_pem = test::test_ca().certificate_pem();
  auto run = test::run_client(server.url(GetParam().host), kTokens, sequential_requests(3), options);
  if (GetParam().ok) {
    // All three answers over one connection: reuse works for TLS as it does for plain HTTP.
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(server.connection_count(), 1u);
  } else {
    EXPECT_EQ(run.result, 0);
    // The handshake fails before a request is written, so the access token is never sent to a
    // server that could not prove its identity.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// Each refused row departs from a trusted one in a single respect: the identity presented or the
// extra trust anchor. Names and addresses each get a good and a bad row, because certificates list
// them separately.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsTest,
    ::testing::Values(TlsCase{"TrustedByName", &test::localhost_identity(), "localhost", true, true},
                      TlsCase{"TrustedByAddress", &test::localhost_identity(), "127.0.0.1", true, true},
                      TlsCase{"WrongHostName", &test::wrong_name_identity(), "localhost", true, false},
                      TlsCase{"WrongAddress", &test::wrong_name_identity(), "127.0.0.1", true, false},
                      TlsCase{"UnknownCa", &unknown_ca_identity(), "localhost", true, false},
                      TlsCase{"OnlyBuiltInRoots", &test::localhost_identity(), "localhost", false, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(TlsDetailsTest, VerificationFailureIsNetworkErrorWithOpenSslText) {
  test::TestServer server({.tls = &test::wrong_name_identity()});
  ApiClientOptions options;
  options.extra_trust_anchors_pem = test::test_ca().certificate_pem();
  auto run = test::run_client(server.url("localhost"), kTokens, [](ApiClient& client) { return client.me(); },
                              options);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().kind(), ApiError::Kind::Network);
  // Searches for the OpenSSL phrase instead of comparing the whole message, which may carry
  // further detail.
  EXPECT_NE(run.result.error().message().find("certificate verify failed"), std::string::npos)
      << run.result.error().message();
}

TEST(TlsDetailsTest, HealthProbeOverTls) {
  test::TestServer server({.tls = &test::localhost_identity()});
  server.set_handler([](const test::RecordedRequest&) { return Reply::json(200, R"({"status":"ok"})"); });
  ApiClientOptions options;
  options.extra_trust_anchors_pem = test::test_ca().certificate_pem();
  // Starts with no tokens at all: unlike an authorised request, the health probe goes out without
  // an access token.
  auto run = test::run_client(server.url("localhost"), {}, [](ApiClient& client) { return client.health(); },
                              options);
  EXPECT_TRUE(run.result);
  // The Host header includes the port because it is not the default one for https. at(0) throws if
  // no request was recorded, where plain indexing would be undefined; the check before it does not
  // stop the test.
  EXPECT_EQ(server.requests().at(0).header("Host"), "localhost:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace kc
