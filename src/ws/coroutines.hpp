#pragma once
// What the realtime module's coroutines share.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace kc {

// Completions as values: `auto [ec, ...] = co_await op(..., use_result)`.
inline constexpr auto use_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// A coroutine that escapes with an exception has a fault in it (or memory ran
// out): let it end the program rather than leave a silent, dead channel.
inline void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kc
