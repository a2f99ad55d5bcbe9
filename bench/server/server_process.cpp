/*
 * Runs a server program as a child process and keeps the last lines of its error output. start
 * forks and execs the program, hands the read end of a pipe to a thread running drain, and waits
 * until a log line names the port or the log ends. drain writes lines_, partial_ and ended_ under
 * mutex_ and signals changed_; start, tail and stop read them under the same mutex. stop, or else
 * the destructor, reaps the child and joins the thread. Two helpers read a process's /proc figures
 * and raise the open-file limit.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace kc::bench {

using namespace std::chrono_literals;

namespace {
constexpr std::string_view READY = "listening on 127.0.0.1:";
constexpr std::size_t KEPT_LINES = 20;
}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const std::filesystem::path& program,
                                                            const std::filesystem::path& data_dir) {
  // The figures measure the server's own capacity from one loopback address and
  // a few users: the limits meant for abuse are lifted.
  std::vector<std::string> args = {program.string(), "serve", "--data", data_dir.string(), "--listen", "127.0.0.1:0",
                                   "--send-rate", "0", "--max-connections-per-source", "1000000",
                                   "--password-queue", "100000"};
  // argv points into the strings of args, so args must not change after this. Both are built
  // before fork, because allocating in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both ends close on exec; dup2 in the child makes descriptor 2 a copy without that flag, so the
  // server keeps the write end as its stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Fault::Unavailable, "pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Fault::Unavailable, "fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. The server dies with this program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // shows that.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  process->pid_ = pid;
  process->reader_ = std::thread([p = process.get(), fd = fds[0]] { p->drain(fd); });

  std::unique_lock lock(process->mutex_);
  // Wakes on the port line, on the end of the log, or after 30 seconds; just the last can leave
  // ready false.
  bool ready = process->changed_.wait_for(lock, 30s, [&] {
    if (process->ended_) return true;
    for (const auto& line : process->lines_) {
      if (line.find(READY) != std::string::npos) return true;
    }
    return false;
  });
  for (const auto& line : process->lines_) {
    auto at = line.find(READY);
    if (at != std::string::npos) process->port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + READY.size())));
  }
  // tail and stop lock mutex_ themselves, and it is not recursive.
  lock.unlock();
  if (!ready || process->port_ == 0) {
    std::string said = process->tail();
    (void)process->stop();
    return fail(Fault::Unavailable, "the server did not start: " + said);
  }
  return process;
}

// Joins lines across reads: after "ab\ncd" the line ab is stored and cd waits in partial_ for its
// rest. The read runs without the lock, so a silent server does not hold up tail or the waiters.
void ServerProcess::drain(int fd) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      ended_ = true;
      changed_.notify_all();
      break;
    }
    partial_.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.push_back(partial_.substr(start, end - start));
      if (lines_.size() > KEPT_LINES) lines_.pop_front();
    }
    partial_.erase(0, start);
    changed_.notify_all();
  }
  ::close(fd);
}

std::string ServerProcess::tail() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

Status ServerProcess::stop() {
  // pid_ becomes -1 once the child is reaped, so a second call or the destructor cannot signal a
  // process id that was given out again.
  if (pid_ <= 0) return Status{};
  ::kill(pid_, SIGTERM);
  bool ended = false;
  {
    // The log pipe closes when the process ends.
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, 15s, [this] { return ended_; });
  }
  if (!ended) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (!ended) return fail(Fault::Unavailable, "the server did not stop on SIGTERM and was killed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Fault::Unavailable, "the server ended abnormally: " + tail());
  }
  return Status{};
}

ServerProcess::~ServerProcess() {
  // Reached with a live child when stop was not called: SIGKILL at once, without grace time. The
  // join below must come before the members that drain uses are destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

Result<ProcessStatus> process_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return fail(Fault::Unavailable, "cannot read /proc status of " + std::to_string(pid));
  ProcessStatus status;
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the name and stops before the unit, so 10240 kB gives 10240. A
    // field that is absent stays 0.
    if (line.rfind("VmRSS:", 0) == 0) status.resident_kib = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) status.threads = std::stol(line.substr(8));
  }
  return status;
}

// Returns -1 when the limit cannot be read. It is read again after setrlimit, so the result is the
// limit in force even if raising it failed.
long raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace kc::bench
