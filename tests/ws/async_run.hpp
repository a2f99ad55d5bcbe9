#pragma once
// Runs a coroutine on an executor from a test and waits for its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace kc::test {

template <class T, class Executor>
T run_awaitable(const Executor& executor, boost::asio::awaitable<T> task,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::future<T> result = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (result.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
  return result.get();
}

}  // namespace kc::test
