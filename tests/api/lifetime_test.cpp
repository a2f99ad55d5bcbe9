// An ApiClient may end inside the completion of its own last request: the
// connection it keeps (or closes) must outlive it safely.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/client.hpp"
#include "support/test_server.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using test::Reply;

// Two requests on one client; the answer of the second is kept. GETs, so that
// one meeting a kept connection the server has just closed goes out again.
// Coroutine parameters live in the frame, unlike a lambda's captures.
asio::awaitable<void> two_requests(ApiClient* client, std::optional<Result<Json>>* result) {
  client->set_tokens("access", "refresh");
  (void)co_await client->me();
  *result = co_await client->me();
}

asio::awaitable<void> two_requests_on_own_client(asio::any_io_executor executor, std::string url,
                                                 std::optional<Result<Json>>* result) {
  ApiClient client(std::move(executor), url);
  co_await two_requests(&client, result);
}

struct Case {
  const char* name;
  Reply reply;
  bool ended_in_handler;  // else at the end of the coroutine that made the request
};

TEST(ApiClientLifetimeTest, EndingInsideItsOwnLastRequestsCompletionIsSafe) {
  const Reply kept = Reply::json(200, R"({"ok":true})");
  Reply closed = kept;
  closed.close_after = true;
  const Case cases[] = {
      {"kept connection, ended in the completion handler", kept, true},
      {"closed connection, ended in the completion handler", closed, true},
      {"kept connection, ended with its coroutine", kept, false},
      {"closed connection, ended with its coroutine", closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestServer server;
    server.script({c.reply, c.reply});
    // One thread, as in a program's set-up code.
    asio::io_context io;
    std::optional<Result<Json>> result;
    std::unique_ptr<ApiClient> client;
    if (c.ended_in_handler) {
      client = std::make_unique<ApiClient>(io.get_executor(), server.url());
      asio::co_spawn(io, two_requests(client.get(), &result), [&](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        client.reset();
      });
    } else {
      asio::co_spawn(io, two_requests_on_own_client(io.get_executor(), server.url(), &result),
                     [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
    }
    io.run();
    EXPECT_FALSE(client);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok()) << result->error().text();
  }
}

}  // namespace
}  // namespace kc
