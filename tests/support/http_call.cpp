/*
 * Makes one synchronous request with Beast on a socket of its own and copies the answer into plain
 * strings, a JSON value and a map. When connecting, writing or reading reports an error, the reply
 * goes back as constructed, so status 0 is the one sign of failure and any HTTP status, 500
 * included, counts as an answer.
 */
#include "support/http_call.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kc::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HttpReply::error_message() const {
  const Json* error = json_member(json, "error");
  return error ? json_string_or_empty(*error, "message") : std::string();
}

HttpReply http_call(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& token, const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& headers) {
  HttpReply reply;
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return reply;
  socket.set_option(tcp::no_delay(true), ec);  // the request goes out whole, without waiting for an ACK
  // A server that never answers fails the caller instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  // set replaces a field of the same name, so `headers` can override Host and Authorization above,
  // but with a body the Content-Type below wins.
  for (const auto& [name, value] : headers) request.set(name, value);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *body;
  }
  request.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit to 64 MiB; a larger body makes the read fail and gives status 0.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return reply;
  auto response = parser.release();
  reply.status = response.result_int();
  reply.body = response.body();
  reply.json = Json::parse(reply.body, nullptr, false);
  // Parsing without exceptions marks invalid text, an empty body included, as discarded. It
  // becomes null here, while `body` keeps the raw text.
  if (reply.json.is_discarded()) reply.json = nullptr;
  // Names keep the server's spelling and lookups are case-sensitive. Of a repeated field only the
  // last value stays.
  for (const auto& field : response) reply.headers[std::string(field.name_string())] = std::string(field.value());
  return reply;
}

}  // namespace kc::support
