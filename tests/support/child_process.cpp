/*
 * Starts a program with chosen arguments, environment and pipes, collects its output on reader
 * threads, and waits for it, signals it or kills it. Starting forks and then blocks until a
 * close-on-exec pipe tells whether exec worked, so a program that cannot run is an error at once.
 * The reader threads and the waiting calls share the captured texts under one mutex and one
 * condition variable. Once the child is reaped its exit code is stored and its process id dropped,
 * so later calls neither signal nor wait for that id again. Two separate helpers read a process's
 * memory, thread and CPU figures from /proc and raise the limit on open files.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kc::support {
namespace {

// How long a reaped child's output may still take to reach its readers.
constexpr std::chrono::milliseconds READERS_GRACE = 2s;

SupportError cannot_start(const std::string& what) { return {SupportError::Kind::CannotStart, what}; }

// Searches PATH here because execve does not, and the search needs memory that must not be
// allocated after fork. With PATH "/a::/b" and the name "x" it tries /a/x, ./x and /b/x. A name
// with a slash is taken as a path already.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Nothing matched: the bare name goes to execve, whose error is then reported by start.
  return name;
}

// A change with a value sets the variable, and one without a value removes it. Inherited entries
// named in the changes are dropped first, so no name appears twice through a change.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The result points into the given strings and ends with the null that execve expects. The vector
// must outlive it and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// An exit with 3 gives 3 and a death by SIGKILL gives -9, so the sign tells the two apart.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// There is no destructor, so each end must be closed or handed on by hand. An end set to -1 counts
// as closed, which makes close_both harmless to repeat.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    for (int* fd : {&read, &write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return cannot_start("no program named");
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->kept_bytes_ = options.kept_bytes;
  // Everything the child needs is made here: after fork it may only make system calls.
  const std::string program = resolve_program(options.argv[0]);
  std::vector<std::string> args = options.argv;
  std::vector<std::string> environment = merged_environment(options.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(environment);
  Pipe input, output, errors, exec_report;
  // Opening stops at the first failure; the pipes not reached still hold -1, so release can run
  // over all four.
  bool piped = exec_report.open() && (!options.pipe_input || input.open()) &&
               (options.output != Sink::Capture || output.open()) && (options.errors != Sink::Capture || errors.open());
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto release = [&] {
    for (Pipe* pipe : {&input, &output, &errors, &exec_report}) pipe->close_both();
    if (null_fd >= 0) ::close(null_fd);
  };
  if (!piped || null_fd < 0) {
    release();
    return cannot_start("no pipes for " + options.argv[0]);
  }
  const int in_fd = options.pipe_input ? input.read : null_fd;
  const int err_fd = options.errors == Sink::Capture ? errors.write : null_fd;
  // WithErrors gives both streams the same descriptor, so their order is kept in one capture. If
  // errors are not captured, both go to /dev/null.
  const int out_fd = options.output == Sink::Capture ? output.write : options.output == Sink::WithErrors ? err_fd : null_fd;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    release();
    return cannot_start("fork failed");
  }
  // The kernel ties the death signal to the thread that forked, so start has to be called from a
  // thread that outlives the child.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the signal was armed, the signal will never come, so the child
    // leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // The directory changes before exec, so a program given by a relative path is looked up from
    // the new one.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      int error = errno;
      (void)!::write(exec_report.write, &error, sizeof error);
      ::_exit(126);
    }
    // The report pipe is close-on-exec: it stays open just long enough to say why exec failed.
    const int report = exec_report.write;
    // With the report at 3, everything from 4 up can be closed in one range. This must follow the
    // three copies above, since 3 may have been one of their sources. A copy made by dup2 loses
    // the close-on-exec flag, so it is set again.
    if (report != 3) ::dup2(report, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // Kernels without close_range refuse the call, and the loop then closes descriptors one at a
    // time up to 4095.
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
      for (int fd = 4; fd < 4096; ++fd) ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since a successful one does not return.
    int error = errno;
    (void)!::write(3, &error, sizeof error);
    ::_exit(127);
  }
  child->pid_ = pid;
  // The parent has to give up its write end before reading, or the read would never see the end of
  // the pipe. A successful exec closes the child's end and yields 0 bytes; a failure yields its
  // errno.
  int error = 0;
  ::close(exec_report.write);
  exec_report.write = -1;
  ssize_t said = 0;
  do {
    said = ::read(exec_report.read, &error, sizeof error);
  } while (said < 0 && errno == EINTR);
  if (said > 0) {
    release();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The failed child is reaped already; with -1 the destructor will not try to kill it.
    child->pid_ = -1;
    return cannot_start("cannot start " + options.argv[0] + ": " + std::strerror(error));
  }
  ::close(null_fd);
  null_fd = -1;
  if (options.pipe_input) {
    ::close(input.read);
    child->input_fd_ = input.write;
    // The write end now belongs to the object and the read end is closed, so both are forgotten
    // here to keep release from closing them again.
    input = {};
  }
  // The readers hold the bare pointer, which stays valid when the unique_ptr moves because the
  // object itself does not.
  auto* process = child.get();
  if (options.output == Sink::Capture) {
    ::close(output.write);
    child->readers_.emplace_back([process, fd = output.read] { process->read_into(fd, process->output_); });
    output = {};
  } else {
    // A stream without a reader counts as ended, otherwise every wait for its end would run to the
    // timeout.
    child->output_.ended = true;
  }
  if (options.errors == Sink::Capture) {
    ::close(errors.write);
    child->readers_.emplace_back([process, fd = errors.read] { process->read_into(fd, process->errors_); });
    errors = {};
  } else {
    child->errors_.ended = true;
  }
  release();
  return child;
}

// Runs on a reader thread until end of file or an error. The read happens outside the lock, so a
// silent child does not block those who look at the text.
void ChildProcess::read_into(int fd, Capture& capture) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      capture.ended = true;
      changed_.notify_all();
      break;
    }
    capture.text.append(chunk, static_cast<std::size_t>(n));
    // Only the last kept_bytes_ bytes stay. With 100 kept, 90 held and 30 arriving, 20 are cut
    // from the front and dropped grows by 20, so positions in the whole stream can still be worked
    // out.
    if (capture.text.size() > kept_bytes_) {
      const std::size_t excess = capture.text.size() - kept_bytes_;
      capture.text.erase(0, excess);
      capture.dropped += excess;
    }
    changed_.notify_all();
  }
  ::close(fd);
}

ChildProcess::~ChildProcess() {
  // The kill comes before the join, because readers end only once the write ends close, and they
  // use this object until then.
  if (pid_ > 0) kill_and_wait();
  close_input();
  join_readers();
}

void ChildProcess::join_readers() {
  // A reader ends when every holder of its pipe's other end is gone, the child's
  // own descendants included.
  for (auto& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  readers_.clear();
}

// Repeats after partial writes and returns false once the input is closed or a write fails. A
// child that closed its end raises SIGPIPE, so the caller must ignore that signal to get false
// back.
bool ChildProcess::write_input(std::string_view bytes) {
  while (!bytes.empty()) {
    if (input_fd_ < 0) return false;
    ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

bool ChildProcess::wait_for(const Capture& capture, std::string_view text, std::chrono::milliseconds timeout,
                            std::size_t from) {
  std::unique_lock lock(mutex_);
  auto found = [&] {
    // from counts from the start of the whole stream, dropped bytes included. With 100 dropped,
    // 150 means index 50 of the kept text, and 80 means its beginning.
    const std::size_t at = from > capture.dropped ? from - capture.dropped : 0;
    return capture.text.find(text, at) != std::string::npos;
  };
  // The end of the stream also stops the wait, as no more text can come; the last look decides
  // whether the text was there.
  changed_.wait_for(lock, timeout, [&] { return found() || capture.ended; });
  return found();
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_for(output_, text, timeout, from);
}

bool ChildProcess::wait_for_errors(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_for(errors_, text, timeout, from);
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_.text;
}

std::string ChildProcess::errors() const {
  std::lock_guard lock(mutex_);
  return errors_.text;
}

void ChildProcess::signal(int signal_number) const {
  // Without the check a reaped child's -1 would reach kill, which takes it as every process it may
  // signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

// Returns the exit code, or nothing if the child still runs when the timeout is over. The code is
// stored, so later calls return it at once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t reaped = 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U));
  if (pidfd >= 0) {
    // The descriptor becomes readable when the process ends.
    pollfd ended{pidfd, POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&ended, 1, static_cast<int>(timeout.count()));
    } while (polled < 0 && errno == EINTR);
    ::close(pidfd);
    // The child has ended by now, so this collects its status without blocking.
    if (polled > 0) reaped = ::waitpid(pid_, &status, 0);
  } else {
    reaped = ::waitpid(pid_, &status, timeout.count() > 0 ? 0 : WNOHANG);
  }
  if (reaped != pid_) return std::nullopt;
  exit_code_ = decode_status(status);
  pid_ = -1;
  {
    // The exit can be noticed before the last output has been read. The wait is bounded because a
    // descendant of the child may hold the pipe open much longer.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, READERS_GRACE, [this] { return output_.ended && errors_.ended; });
  }
  return exit_code_;
}

int ChildProcess::kill_and_wait() {
  if (exit_code_) return *exit_code_;
  signal(SIGKILL);
  return wait_exit(std::chrono::hours(1)).value_or(-SIGKILL);
}

// Not a mere look: a child found to have ended is reaped here, which may also wait a moment for
// its readers.
bool ChildProcess::running() { return !exit_code_ && !wait_exit(0ms); }

Result<RunResult> run_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::chrono::milliseconds timeout) {
  options.pipe_input = input.has_value();
  // This holds for the whole process and stays so afterwards.
  if (input) ::signal(SIGPIPE, SIG_IGN);
  auto child = ChildProcess::start(options);
  if (!child) return std::move(child).error();
  // A program may exit without reading its input, so a failed write is no error here.
  if (input) (void)(*child)->write_input(*input);
  (*child)->close_input();
  RunResult result;
  result.exit_code = (*child)->wait_exit(timeout);
  // The code from the kill is not stored in the result: an empty exit_code tells the caller that
  // time ran out, and the output collected so far is still returned.
  if (!result.exit_code) (void)(*child)->kill_and_wait();
  result.out = (*child)->output();
  result.err = (*child)->errors();
  return result;
}

Result<ProcessFigures> process_figures(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  if (!status) return SupportError{SupportError::Kind::BadExit, "cannot read /proc status of " + std::to_string(pid)};
  ProcessFigures figures;
  // A line such as "VmRSS:  1234 kB" splits at white space into the name and the number, and the
  // unit is left unread.
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmRSS:") fields >> figures.resident_kib;
    if (name == "VmHWM:") fields >> figures.peak_resident_kib;
    if (name == "Threads:") fields >> figures.threads;
  }
  // schedstat counts nanoseconds; the clock ticks of stat are too coarse for a few milliseconds.
  std::error_code ec;
  double ns = 0;
  // Each thread has its own figure, so they are summed; threads that have already ended are no
  // longer listed and do not count.
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) ns += run_ns;
  }
  // Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
  figures.cpu_ms = ns / 1e6;
  return figures;
}

long raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    // An unprivileged process may raise its soft limit up to the hard one. The limit is then read
    // again, so the result is what is in force even if the change was refused.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace kc::support
