#pragma once
// The real server executable for end-to-end tests: seeded with the demo data,
// started on loopback, and stopped and started again on the same data directory
// and port; plus one-shot plain HTTP requests to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/pty.hpp"
#include "util/json.hpp"

namespace kc::test {

struct Answer {
  int status = 0;
  Json body;
};

// One HTTP/1.1 exchange over a fresh loopback connection, read until the server closes it.
inline Answer http_exchange(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::string& token, const std::string& body) {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (response.size() > 12) answer.status = std::stoi(response.substr(9, 3));
  auto start = response.find("\r\n\r\n");
  if (start != std::string::npos) answer.body = Json::parse(response.substr(start + 4), nullptr, false);
  return answer;
}

// `kalumbatiro-server serve` on 127.0.0.1, its log captured.
class RealServer {
 public:
  // Fills `data_dir` with the demo data.
  static bool seed_demo(const std::filesystem::path& data_dir) {
    auto seeded = run_process({{KC_SERVER_EXE, "seed-demo", "--data", data_dir.string()}}, std::nullopt);
    EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    return seeded.exit_code == 0;
  }

  // Starts on `port` (0: any free one) and waits for the "listening" line.
  RealServer(const std::filesystem::path& data_dir, std::uint16_t port, const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.argv = {KC_SERVER_EXE, "serve",  "--data", data_dir.string(), "--listen",
                    "127.0.0.1:" + std::to_string(port)};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.separate_stderr = true;
    process_ = std::make_unique<PtyProcess>(options);
    if (!process_->wait_for_stderr("listening on 127.0.0.1:", 20s)) return;
    std::smatch match;
    std::string log = process_->error_output();
    if (std::regex_search(log, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n"))) {
      port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
  }

  // Stops it as SIGINT does; true when it ended cleanly.
  ~RealServer() { stop(); }
  bool stop() {
    if (stopped_) return true;
    stopped_ = true;
    process_->interrupt();
    auto code = process_->wait_exit(20s);
    EXPECT_EQ(code, 0) << log();
    return code == 0;
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return process_->error_output(); }
  // Waits for a line of its request log, e.g. "GET /api/v1/ws 101".
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return process_->wait_for_stderr(text, timeout);
  }

 private:
  std::unique_ptr<PtyProcess> process_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace kc::test
