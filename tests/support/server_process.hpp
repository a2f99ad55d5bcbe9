#pragma once
// kalumbatiro-server as a child process for tests and benchmarks:
// `serve --data DIR --listen 127.0.0.1:PORT`, its standard output and error
// captured as one log, ready once it says where it listens.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace kc::support {

struct ServerOptions {
  std::filesystem::path program;   // the kalumbatiro-server executable
  std::filesystem::path data_dir;
  std::uint16_t port = 0;          // 0: a free one the system picks
  struct TlsFiles {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
  };
  std::optional<TlsFiles> tls;     // serve https and wss
  std::vector<std::string> extra;  // further options of `serve`
  // Set (or, with an empty optional, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Wait for the "listening" line before start() returns.
  bool wait_until_ready = true;
  std::chrono::milliseconds ready_timeout = 30s;
  // The log beyond this many bytes keeps only its newest part (a loaded server logs every request).
  std::size_t kept_log_bytes = std::numeric_limits<std::size_t>::max();
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> start(ServerOptions options);
  ~ServerProcess();  // SIGKILL unless stopped
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the "listening" line and takes the port from it.
  Status wait_until_ready(std::chrono::milliseconds timeout);

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // "http://127.0.0.1:PORT", or "https://..." with TLS.
  std::string url() const;
  std::string log() const { return child_->errors(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return child_->wait_for_errors(text, timeout);
  }

  // Sends the signal and waits for the end: the exit code, or -signal.
  int signal_and_wait(int signal_number);
  // SIGTERM, SIGKILL after `grace`; an error unless it ended by itself with code 0.
  Status stop(std::chrono::milliseconds grace = 15s);
  // Figures of the running process (memory, threads, CPU).
  Result<ProcessFigures> figures() const { return process_figures(pid()); }

 private:
  ServerProcess() = default;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace kc::support
