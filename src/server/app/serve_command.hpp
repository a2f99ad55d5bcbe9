#pragma once
// `serve`: one server in this process until SIGINT or SIGTERM. SIGHUP reads the
// TLS certificate and key again. A data folder is locked for as long as it runs.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "server/app/instance.hpp"
#include "server/core/log_text.hpp"
#include "server/core/result.hpp"

namespace kc::server {

// Holds the lock on a data folder that no second `serve` may share; released
// when destroyed or when the process ends, however it ends.
class DataFolderLock {
 public:
  // Creates the folder (owner-only) when missing. Exists when another process holds it.
  static Result<DataFolderLock> take(const std::filesystem::path& data_dir);
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A libpq URI without its user, password and parameters, fit for a log line.
std::string database_for_log(const std::string& uri);

// The start-up line: version, scheme and address, and where the data is.
std::string start_line(const std::string& address, bool tls, const ServeSettings& settings);

int serve(ServeSettings settings, LogFormat format, std::ostream& err);

}  // namespace kc::server
