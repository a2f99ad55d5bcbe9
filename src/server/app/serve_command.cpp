#include "server/app/serve_command.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kc_version.hpp"
#include "server/core/clock.hpp"
#include "server/core/log_text.hpp"

namespace kc::server {

namespace fs = std::filesystem;

namespace {

// Every connection holds a descriptor, and the usual soft limit of 1024 is about
// the default connection cap: the soft limit is raised to the hard one.
void raise_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// The process id the holder of a lock file wrote into it, or nothing.
std::string holder_of(int fd) {
  char text[32] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string pid(text, static_cast<std::size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

// Writes one line of the server's own (not a request's) to `err`.
class Say {
 public:
  Say(LogFormat format, std::ostream& err) : format_(format), err_(err) {}
  void operator()(std::string_view text) const {
    // One write, so that a reader of the log never sees half of a line.
    std::string line = format_ == LogFormat::Json
                           ? log_line(format_, rfc3339_utc(std::chrono::system_clock::now()), log_text(text, 1000))
                           : "kalumbatiro-server: " + std::string(text);
    err_ << line + "\n" << std::flush;
  }

 private:
  LogFormat format_;
  std::ostream& err_;
};

}  // namespace

Result<DataFolderLock> DataFolderLock::take(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && fs::create_directories(data_dir, ec)) {
    fs::permissions(data_dir, fs::perms::owner_all, ec);
  }
  const fs::path file = data_dir / "serve.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Fault::Unavailable, "cannot lock the data folder " + data_dir.string() + ": " +
                                                  file.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder = holder_of(fd);
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return fail(Fault::Exists, "the data folder " + data_dir.string() + " is in use by another serve" +
                                     (holder.empty() ? "" : " (process " + holder + ")"));
    }
    return fail(Fault::Unavailable, "cannot lock " + file.string() + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the note of who holds it.
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string database_for_log(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return "a PostgreSQL database";
  std::string rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path = rest.find('/');
  const auto at = rest.rfind('@', path);
  if (at != std::string::npos) rest = rest.substr(at + 1);
  return log_text(uri.substr(0, scheme_end + 3) + rest, 200);
}

std::string start_line(const std::string& address, bool tls, const ServeSettings& settings) {
  std::string where = settings.database.empty() ? "data folder " + settings.data_dir.string()
                                                : "database " + database_for_log(settings.database);
  return "listening on " + std::string(tls ? "https://" : "http://") + address + " (version " +
         std::string(PRODUCT_VERSION) + ", " + where + ")";
}

int serve(ServeSettings settings, LogFormat format, std::ostream& err) {
  const Say say(format, err);
  raise_file_limit();
  std::optional<DataFolderLock> lock;
  if (settings.database.empty()) {
    auto taken = DataFolderLock::take(settings.data_dir);
    if (!taken) {
      say(taken.error().message);
      return 1;
    }
    lock.emplace(std::move(*taken));
  }
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask, so none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  settings.http.log_format = format;
  if (!settings.say) settings.say = say;
  auto instance = ServerInstance::start(settings);
  if (!instance) {
    say(instance.error().message);
    return 1;
  }
  HttpServer& http = (*instance)->http();
  if (std::string metrics = (*instance)->metrics_address(); !metrics.empty()) {
    say("metrics on http://" + metrics + "/metrics");
  }
  say(start_line(http.address(), http.tls(), settings));
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGHUP) break;
    if (!http.tls()) {
      say("SIGHUP: no TLS certificate to reload");
    } else if (Status reloaded = http.reload_tls(); reloaded) {
      say("SIGHUP: reloaded the TLS certificate " + settings.http.tls_certificate_file +
          " for new connections");
    } else {
      say("SIGHUP: kept the TLS certificate in use: " + reloaded.error().message);
    }
  }
  say("stopping");
  (*instance)->stop();
  instance->reset();  // the database is closed here
  say("stopped");
  return 0;
}

}  // namespace kc::server
