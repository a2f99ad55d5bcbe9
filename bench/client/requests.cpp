// One authorised GET of the chat list over the kept connection, through
// ApiClient, against curl, and the server's own share of it from its log.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "api/client.hpp"
#include "figures.hpp"
#include "rows.hpp"

namespace kc::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double us_each(Clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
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

// The server's own time for each chat list request its log has after byte
// `from`: first byte read to last byte written, in microseconds. The log is
// written once the server is idle, so the lines are waited for, a bounded time.
std::vector<double> server_times(const std::string& log_path, std::uintmax_t from, std::size_t wanted) {
  const std::string marker = " GET /api/v1/chats 200 ";
  std::vector<double> times;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    times.clear();
    std::ifstream log(log_path);
    log.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      times.push_back(std::strtod(line.c_str() + at + marker.size(), nullptr) * 1000);  // "0.213ms"
    }
    if (times.size() >= wanted || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (times.size() < wanted) {
    throw std::runtime_error("the server's log has " + std::to_string(times.size()) + " of " +
                             std::to_string(wanted) + " chat list requests");
  }
  times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(wanted));
  return times;
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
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
  const bool server_side = !setup.server_log.empty() && setup.only.wants("requests.chat-list.server-time");
  std::vector<double> client, curl, server_p50, server_p99;
  for (int i = 0; i < rounds; ++i) {
    const std::uintmax_t log_from = server_side ? file_size(setup.server_log) : 0;
    client.push_back(api_client_chats(setup, count));
    if (server_side) {
      std::vector<double> times = server_times(setup.server_log, log_from, static_cast<std::size_t>(count));
      server_p50.push_back(percentile(times, 50));
      server_p99.push_back(percentile(times, 99));
    }
    curl.push_back(curl_chats(setup, count));
  }
  const double value = median(client);
  const std::string figure = "chat list GET over the kept connection, ApiClient, " + std::to_string(count) + " in a row";
  const std::string shown = fixed(value, 1) + " µs";
  const double rb = value / median(curl);
  print_row({"requests.chat-list.vs-curl", figure, shown, "one curl, " + std::to_string(count) + " URLs " + fixed(median(curl), 1) + " µs",
             ratio_text(rb), "≤ 1.0×", verdict(rb <= 1.0)});
  if (server_side) {
    const double share = median(server_p50) / value;
    print_row({"requests.chat-list.server-time",
               "the server's own time for that GET, first byte read → last byte written (its request log)",
               "p50 " + fixed(median(server_p50), 0) + " µs, p99 " + fixed(median(server_p99), 0) + " µs",
               "the client's " + fixed(value, 1) + " µs a request", fixed(share * 100, 0) + "% (p50)", "report",
               "report"});
  }
}

}  // namespace kc::bench
