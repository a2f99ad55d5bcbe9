// One authorised GET of the chat list over the kept connection, through
// ApiClient, against raw TCP ping-pong of the same sizes and against curl.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "api/client.hpp"
#include "figures.hpp"
#include "rows.hpp"

namespace kc::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double us_each(Clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
}

tcp::endpoint server_endpoint(const std::string& server_url) {
  auto url = boost::urls::parse_uri(server_url);
  if (!url) throw std::runtime_error("bad server URL " + server_url);
  return {asio::ip::make_address(url->host()), url->port_number()};
}

// Microseconds per chat list request through ApiClient, `count` in a row.
double api_client_chats(const Setup& setup, int count) {
  asio::io_context io;
  ApiClient client(io.get_executor(), setup.server_url);
  client.set_tokens(setup.access_token, setup.refresh_token);
  double result = 0;
  auto requests = [&]() -> asio::awaitable<void> {
    if (!co_await client.chats()) throw std::runtime_error("chat list request failed");  // opens the connection
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!co_await client.chats()) throw std::runtime_error("chat list request failed");
    }
    result = us_each(Clock::now() - start, count);
  };
  asio::co_spawn(io, requests(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return result;
}

struct ExchangeSizes {
  std::size_t request = 0;
  std::size_t answer = 0;
};

// The bytes ApiClient's chat list request and the server's answer take on the wire.
ExchangeSizes chat_list_sizes(const Setup& setup) {
  const tcp::endpoint endpoint = server_endpoint(setup.server_url);
  const std::string request = "GET /api/v1/chats HTTP/1.1\r\nHost: " + endpoint.address().to_string() + ":" +
                              std::to_string(endpoint.port()) + "\r\nUser-Agent: " + std::string(USER_AGENT) +
                              "\r\nAuthorization: Bearer " + setup.access_token + "\r\n\r\n";
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(endpoint);
  asio::write(socket, asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  const std::size_t answer_bytes = http::read(socket, buffer, answer);
  if (answer.result_int() != 200) throw std::runtime_error("chat list answer " + std::to_string(answer.result_int()));
  return {request.size(), answer_bytes};
}

// Microseconds per round of `sizes.request` bytes out and `sizes.answer` bytes back on loopback.
double tcp_ping_pong(ExchangeSizes sizes, int count) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::thread peer([&] {
    tcp::socket socket = acceptor.accept();
    socket.set_option(tcp::no_delay(true));
    std::string in(sizes.request, '\0');
    const std::string out(sizes.answer, 'x');
    boost::system::error_code ec;
    for (;;) {
      asio::read(socket, asio::buffer(in), ec);
      if (ec) return;
      asio::write(socket, asio::buffer(out), ec);
      if (ec) return;
    }
  });
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  const std::string out(sizes.request, 'x');
  std::string in(sizes.answer, '\0');
  auto round = [&] {
    asio::write(socket, asio::buffer(out));
    asio::read(socket, asio::buffer(in));
  };
  round();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) round();
  const double result = us_each(Clock::now() - start, count);
  socket.close();
  peer.join();
  return result;
}

// Microseconds per request when one curl fetches the chat list `count` times.
double curl_chats(const Setup& setup, int count) {
  Launch launch = quiet({setup.curl, "-s", "-H", "Authorization: Bearer " + setup.access_token});
  for (int i = 0; i < count; ++i) launch.argv.push_back(setup.server_url + "/api/v1/chats");
  const auto start = Clock::now();
  if (run_to_exit(launch) != 0) throw std::runtime_error("curl failed");
  return us_each(Clock::now() - start, count);
}

}  // namespace

void request_figures(const Setup& setup) {
  const int count = setup.quick ? 10 : 1000;
  const int rounds = setup.quick ? 1 : 5;
  const ExchangeSizes sizes = chat_list_sizes(setup);
  std::vector<double> client, floor, curl;
  for (int i = 0; i < rounds; ++i) {
    client.push_back(api_client_chats(setup, count));
    floor.push_back(tcp_ping_pong(sizes, count));
    curl.push_back(curl_chats(setup, count));
  }
  const double value = median(client);
  const std::string figure = "chat list GET over the kept connection, ApiClient, " + std::to_string(count) + " in a row";
  const std::string shown = fixed(value, 1) + " µs";
  const double ra = value / median(floor);
  print_row({"requests.chat-list.vs-ping-pong", figure, shown,
             "TCP ping-pong " + std::to_string(sizes.request) + "/" + std::to_string(sizes.answer) + " B " +
                 fixed(median(floor), 1) + " µs",
             ratio_text(ra), "≤ 1.5×", verdict(ra <= 1.5)});
  const double rb = value / median(curl);
  print_row({"requests.chat-list.vs-curl", figure, shown, "one curl, " + std::to_string(count) + " URLs " + fixed(median(curl), 1) + " µs",
             ratio_text(rb), "≤ 0.5×", verdict(rb <= 0.5)});
}

}  // namespace kc::bench
