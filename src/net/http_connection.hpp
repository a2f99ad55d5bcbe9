#pragma once
// The HTTP/1.1 transport under ApiClient: one persistent connection reused for
// every request, connect and request time-outs, TLS for https. Keeps Beast's
// HTTP code out of every other translation unit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "net/url.hpp"
#include "util/error.hpp"

namespace kc {

enum class HttpMethod { Get, Post };

inline constexpr std::string_view USER_AGENT = "kalumbatiro-console/0.1.0";

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{12'000};
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{6'000};
// Answers whose body is larger fail as ApiError::Network instead of exhausting memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{64} << 20;

}  // namespace kc

namespace kc::net {

// Looks up a host name and calls `done` once, from any thread. The system's
// lookup cannot be stopped once started, so the transport stops waiting at the
// connect deadline and ignores a late answer.
using ResolveDone = std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
using Resolve = std::function<void(const std::string& host, const std::string& port, ResolveDone done)>;

struct HttpSettings {
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;  // name resolution and connect
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;  // everything, retry included
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
  std::string extra_trust_anchors_pem;
  Resolve resolve;  // empty: the system's resolver
  // The HTTP proxy for each target; empty: every connection goes direct. An
  // https target is reached through a CONNECT tunnel, a plain http one by
  // requests in absolute form.
  FindProxy find_proxy;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  RequestUrl url;
  // Whole value of the Authorization header, empty for none. The caller has
  // made sure it holds no control character.
  std::string authorization;
  // Sent with Content-Type "application/json". Overwritten with zeros once sent.
  std::optional<std::string> json_body;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read.
  std::optional<ApiError> body_error;
};

class HttpTransport {
 public:
  HttpTransport(boost::asio::any_io_executor executor, HttpSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and reads its answer; ApiError::Network when no answer
  // came. A GET that fails on a reused connection before any byte of the
  // answer arrived is sent once more on a fresh connection. Other requests are
  // never sent twice: they go on a fresh connection when the kept one was
  // found closed before writing, and fail otherwise.
  boost::asio::awaitable<Result<HttpAnswer>> exchange(HttpRequest request);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kc::net
