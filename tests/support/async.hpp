#pragma once
// Runs a coroutine to its end on a fresh thread pool, for tests of asynchronous code.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace kc::test {

// Awaits `make(executor)` on a pool of `threads` threads and returns its result.
// Several threads by default, so that missing strands show up under
// ThreadSanitizer. `make` must stay alive until this returns (a named lambda does).
template <typename Make>
auto run_async(Make&& make, std::size_t threads = 2) {
  using Awaitable = decltype(make(std::declval<boost::asio::any_io_executor>()));
  using T = typename Awaitable::value_type;
  boost::asio::thread_pool pool(threads);
  boost::asio::any_io_executor executor = pool.get_executor();
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::promise<void> done;
  boost::asio::co_spawn(
      executor,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await make(executor);
        } else {
          result.emplace(co_await make(executor));
        }
      },
      [&](std::exception_ptr error) {
        if (error) {
          done.set_exception(error);
        } else {
          done.set_value();
        }
      });
  std::future<void> finished = done.get_future();
  finished.wait();
  pool.join();
  finished.get();  // rethrows what the coroutine threw
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kc::test
