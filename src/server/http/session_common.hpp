#pragma once
// Types and helpers of the HTTP and WebSocket sessions.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>
#include <string_view>
#include <type_traits>

#include "kc_version.hpp"
#include "protocol/paths.hpp"

namespace kc::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view SERVER_NAME = kc::SERVER_PRODUCT;
inline constexpr std::string_view WS_PATH = protocol::REALTIME_PATH;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs `work` on `pool` and resumes the caller on its own executor afterwards.
// `work` is taken by reference and must be a named object of the caller: GCC 12
// destroys some temporaries in co_await expressions twice.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(asio::thread_pool& pool, F& work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [&work]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(work()); },
      asio::use_awaitable);
}

}  // namespace kc::server
