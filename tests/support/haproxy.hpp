#pragma once
// HAProxy as a child process in front of server instances on loopback, in the
// layout scripts/cluster runs (scripts/lib/haproxy.cfg.in), with health checks
// fast enough for tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace kc::support {

struct HaproxyOptions {
  std::vector<std::uint16_t> backends;  // ports of the instances on 127.0.0.1
  std::chrono::milliseconds check_interval = 200ms;
  std::filesystem::path layout;  // empty: the one scripts/cluster uses
  std::chrono::milliseconds ready_timeout = 10s;
};

// The layout with its @NAMES@ filled in: HAProxy listening on `bind_address`,
// the instances named instance1, instance2, ... in the order given.
Result<std::string> haproxy_config(const std::filesystem::path& layout, const std::string& bind_address,
                                   std::chrono::milliseconds check_interval, const std::vector<std::string>& servers);

// The haproxy program: on PATH, or where Debian puts it (sbin is not on every user's PATH).
std::optional<std::filesystem::path> haproxy_program();
// Why HAProxy cannot be started here, or nothing when it can.
std::optional<std::string> haproxy_unavailable();

class HaproxyProcess {
 public:
  // Starts it on a free loopback port and waits until /health answers 200 through it.
  static Result<std::unique_ptr<HaproxyProcess>> start(HaproxyOptions options);
  ~HaproxyProcess();  // SIGKILL; the configuration file goes with it
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // Its log: one line per request, and every instance it takes out or brings back.
  std::string log() const { return child_->errors(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return child_->wait_for_errors(text, timeout);
  }

 private:
  HaproxyProcess() = default;
  Status launch(const HaproxyOptions& options, std::uint16_t port);
  std::unique_ptr<ChildProcess> child_;
  std::filesystem::path config_file_;
  std::uint16_t port_ = 0;
};

}  // namespace kc::support
