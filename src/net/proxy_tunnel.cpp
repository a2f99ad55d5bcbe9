/*
 * Asks an HTTP proxy for a tunnel with CONNECT and reports how that went. One coroutine writes the
 * request, reads only the header of the answer and checks the status and any surplus bytes.
 * Proxy-specific failures get their own error category, so they travel in the same error_code as
 * socket and parser errors. The outcome also carries the HTTP status, which the error text adds
 * when an answer arrived.
 */
#include "net/proxy_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http_connection.hpp"

namespace kc::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Completion errors come back as the first tuple element instead of being thrown, so each co_await
// below must check it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::uint32_t kAnswerHeaderLimit = 16 * 1024;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Boost's category base has a protected, non-virtual destructor by design.
class ProxyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy"; }
  std::string message(int value) const override {
    switch (static_cast<ProxyError>(value)) {
      case ProxyError::tunnel_refused:
        return "the proxy refused the tunnel";
      case ProxyError::out_of_step:
        return "the proxy sent data before the tunnel was used";
    }
    return "unknown proxy error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& proxy_category() {
  // Error categories are compared by address, so all codes must refer to this single instance.
  static const ProxyCategory category;
  return category;
}

boost::system::error_code make_error_code(ProxyError error) { return {static_cast<int>(error), proxy_category()}; }

std::string TunnelOutcome::describe() const {
  std::string text = "proxy: " + error.message();
  // For a refusal with status 407 the text reads "proxy: the proxy refused the tunnel (HTTP 407)".
  if (status != 0) text += " (HTTP " + std::to_string(status) + ")";
  return text;
}

// The stream, the proxy and the text behind both views are held by reference across suspensions,
// so the caller must keep them alive until the coroutine finishes.
asio::awaitable<TunnelOutcome> open_tunnel(beast::tcp_stream& stream, const ProxyServer& proxy, std::string_view host,
                                           std::string_view port) {
  TunnelOutcome outcome;
  // A colon can only come from an IPv6 address, which needs brackets to separate it from the port:
  // "::1" and "443" give "[::1]:443".
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string authority =
      (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, USER_AGENT);
  if (!proxy.authorization.empty()) request.set(http::field::proxy_authorization, proxy.authorization);
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_ec) {
    outcome.error = write_ec;
    co_return outcome;
  }

  // The same limit caps the buffer and the parser, so an endless header ends in a read error
  // instead of growing memory.
  beast::flat_buffer buffer(kAnswerHeaderLimit);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kAnswerHeaderLimit);
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows its header
  // The read may take in more than the header; surplus bytes stay in `buffer`, where the check
  // below finds them.
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (read_ec) {
    outcome.error = read_ec;
    co_return outcome;
  }
  outcome.status = parser.get().result_int();
  if (outcome.status < 200 || outcome.status > 299) {
    outcome.error = ProxyError::tunnel_refused;
  } else if (buffer.size() != 0) {
    // The target speaks only when spoken to: anything here is out of step.
    outcome.error = ProxyError::out_of_step;
  }
  co_return outcome;
}

}  // namespace kc::net
