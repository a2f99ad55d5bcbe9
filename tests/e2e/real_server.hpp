#pragma once
// The real server executable for end-to-end tests: seeded with the demo data,
// started on loopback, and stopped and started again on the same data directory
// and port. Requests to it go through support::http_call.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_call.hpp"
#include "support/pty.hpp"
#include "support/server_process.hpp"

namespace kc::test {

using support::http_call;
using support::HttpReply;

// `kalumbatiro-server serve` on 127.0.0.1, its log captured.
class RealServer {
 public:
  // Fills `data_dir` with the demo data.
  static bool seed_demo(const std::filesystem::path& data_dir) {
    auto seeded = run_process({{KC_SERVER_EXE, "seed-demo", "--data", data_dir.string()}}, std::nullopt);
    EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    return seeded.exit_code == 0;
  }

  // Starts on `options.port` (0: any free one) and waits for the "listening" line.
  explicit RealServer(support::ServerOptions options) {
    options.program = KC_SERVER_EXE;
    options.ready_timeout = 20s;
    auto started = support::ServerProcess::start(std::move(options));
    if (!started) {
      start_failure_ = started.error().message;
      return;
    }
    process_ = std::move(*started);
  }
  RealServer(const std::filesystem::path& data_dir, std::uint16_t port, const std::vector<std::string>& extra = {})
      : RealServer(support::ServerOptions{.data_dir = data_dir, .port = port, .extra = extra}) {}

  // Stops it as SIGINT does; true when it ended cleanly.
  ~RealServer() { stop(); }
  bool stop() {
    if (stopped_ || !process_) return true;
    stopped_ = true;
    const int code = process_->signal_and_wait(SIGINT);
    EXPECT_EQ(code, 0) << log();
    return code == 0;
  }

  bool listening() const { return process_ != nullptr; }
  std::uint16_t port() const { return process_ ? process_->port() : 0; }
  std::string url() const { return process_ ? process_->url() : std::string(); }
  std::string log() const { return process_ ? process_->log() : start_failure_; }
  // Waits for a line of its request log, e.g. "GET /api/v1/ws 101".
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return process_ && process_->wait_for_log(text, timeout);
  }

 private:
  std::unique_ptr<support::ServerProcess> process_;
  std::string start_failure_;
  bool stopped_ = false;
};

}  // namespace kc::test
