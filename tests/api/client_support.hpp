#pragma once
// Shared pieces of the API client tests: a client run against a loopback server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/client.hpp"
#include "support/async.hpp"

namespace kc::test {

struct Tokens {
  std::string access;
  std::string refresh;
};

// What a client run left behind besides the operation's own result.
template <typename T>
struct ClientRun {
  T result;
  Tokens tokens_after;
};

// Builds a client for `base_url` holding `tokens`, awaits `operation(client)`
// on a thread pool and returns its result with the tokens the client then held.
template <typename Operation>
auto run_client(const std::string& base_url, const Tokens& tokens, Operation&& operation,
                const ApiClientOptions& options = {}) {
  using Awaitable = decltype(operation(std::declval<ApiClient&>()));
  using T = typename Awaitable::value_type;
  auto task = [&](boost::asio::any_io_executor executor) -> boost::asio::awaitable<ClientRun<T>> {
    ApiClient client(executor, base_url, options);
    client.set_tokens(tokens.access, tokens.refresh);
    T result = co_await operation(client);
    co_return ClientRun<T>{std::move(result), {client.access_token(), client.refresh_token()}};
  };
  return run_async(task);
}

// Checks an error's kind, and its status and message when given.
inline void expect_error(const ApiError& error, ApiError::Kind kind, std::uint16_t status = 0,
                         const char* message = nullptr) {
  EXPECT_EQ(error.kind(), kind) << error.text();
  EXPECT_EQ(error.status(), status);
  if (message != nullptr) {
    EXPECT_EQ(error.message(), message);
  }
}

}  // namespace kc::test
