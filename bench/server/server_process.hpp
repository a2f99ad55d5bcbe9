#pragma once
// The server under measurement as a child process: started on a free loopback
// port, its log drained (it writes a line per request), stopped at the end.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/core/result.hpp"

namespace kc::bench {

using server::Failure;
using server::Fault;
using server::Result;
using server::Status;
using server::fail;

class ServerProcess {
 public:
  // `kalumbatiro-server serve --data DIR --listen 127.0.0.1:0`, once it says where it listens.
  static Result<std::unique_ptr<ServerProcess>> start(const std::filesystem::path& program,
                                                      const std::filesystem::path& data_dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL when it has not ended within the grace time.
  Status stop();
  // The last lines it wrote, for a failure report.
  std::string tail() const;

 private:
  ServerProcess() = default;
  void drain(int fd);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // the last few
  std::string partial_;
  bool ended_ = false;
  std::thread reader_;
};

// Figures read from /proc/PID/status.
struct ProcessStatus {
  long resident_kib = 0;  // VmRSS
  long threads = 0;
};
Result<ProcessStatus> process_status(pid_t pid);

// Raises this process's open-file limit to its hard limit (children inherit it).
long raise_file_limit();

}  // namespace kc::bench
