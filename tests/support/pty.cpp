/*
 * Starts a program on a pseudo-terminal and gathers what it writes through one reader thread per
 * stream. Each reader appends to its own buffer under the shared mutex and signals one condition
 * variable, on which the wait functions sleep until their text appears. wait_exit reaps the child
 * first and then waits for the readers to finish; the destructor kills a child still running,
 * joins the readers and closes the descriptors. run_process takes another route, with plain pipes
 * and no terminal.
 */
#include "support/pty.hpp"

#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kc::test {
namespace {

// Runs in the forked child, so the changes never touch the test process. A failed chdir ends it
// with _exit, which skips the exit handlers and stdio buffers inherited from the parent; the test
// sees exit code 126.
void apply_environment(const ProcessOptions& options) {
  for (const auto& [name, value] : options.env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
}

// Sockets opened by Asio in this test process are not close-on-exec. A child
// holding a test server's listening socket would keep its port accepting after
// the server stopped, and the child's own connects would wait in a queue nobody reads.
void close_inherited_descriptors() {
  // Descriptors 0 to 2 stay open as the program's standard streams. Where close_range fails, the
  // loop below closes them one by one, up to 1024 if the limit is unknown.
  if (::close_range(3, ~0U, 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

// execv does not search PATH, so argv[0] must be a path to the program. If it cannot be executed,
// the child exits with 127.
[[noreturn]] void exec_program(const ProcessOptions& options) {
  close_inherited_descriptors();
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Exit codes stay as they are and signals turn negative: exit(3) gives 3, a SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

// How long a reaped process's output may still take to reach its readers.
constexpr std::chrono::milliseconds READERS_GRACE{2000};

PtyProcess::PtyProcess(const ProcessOptions& options) {
  int err_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC covers the original pipe ends; the copies dup2 makes in the child do not inherit the
  // flag and so survive the exec.
  if (options.separate_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.separate_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A fixed window of 50 rows by 160 columns keeps screen layouts the same wherever the tests run.
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 160;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (options.keep_carriage_return) {
      termios mode{};
      if (::tcgetattr(STDIN_FILENO, &mode) == 0) {
        // Without ICRNL the terminal no longer turns a typed "\r" into "\n". This is done before
        // exec, so the program starts with the mode already in place.
        mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
      }
    }
    // forkpty has put all three standard streams on the terminal; these calls move the chosen ones
    // to their pipes.
    if (options.separate_stderr) ::dup2(err_pipe[1], STDERR_FILENO);
    if (options.separate_stdout) ::dup2(out_pipe[1], STDOUT_FILENO);
    apply_environment(options);
    exec_program(options);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  // The parent drops its write end first: while it held one, the reader would never see the end of
  // the pipe.
  if (options.separate_stderr) {
    ::close(err_pipe[1]);
    stderr_fd_ = err_pipe[0];
    ++readers_running_;
    error_reader_ = std::thread([this] { read_loop(stderr_fd_, errors_); });
  }
  if (options.separate_stdout) {
    ::close(out_pipe[1]);
    stdout_fd_ = out_pipe[0];
    ++readers_running_;
    stdout_reader_ = std::thread([this] { read_loop(stdout_fd_, standard_output_); });
  }
  ++readers_running_;
  output_reader_ = std::thread([this] { read_loop(master_, output_); });
}

PtyProcess::~PtyProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  // The readers use the descriptors until they return, so joining comes before closing.
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (master_ >= 0) ::close(master_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Blocks in read without holding the lock, so waiters can search the buffer meanwhile. The final
// notification lets wait_exit see that this stream is complete.
void PtyProcess::read_loop(int fd, std::string& sink) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child side of the terminal is gone
    std::lock_guard lock(mutex_);
    sink.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  --readers_running_;
  changed_.notify_all();
}

// A write may take only part of the bytes, so the loop sends the remainder; on an error the rest
// is dropped without a report.
void PtyProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Searches the whole buffer from `from` on, so text split over two reads is still found. Pass an
// output_size() taken before a send to ignore earlier matches.
bool PtyProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return output_.size() >= from && output_.find(text, from) != std::string::npos;
  });
}

bool PtyProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return errors_.find(text) != std::string::npos; });
}

bool PtyProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return standard_output_.size() >= from && standard_output_.find(text, from) != std::string::npos;
  });
}

std::string PtyProcess::standard_output() const {
  std::lock_guard lock(mutex_);
  return standard_output_;
}

std::string PtyProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string PtyProcess::error_output() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::size_t PtyProcess::output_size() const {
  std::lock_guard lock(mutex_);
  return output_.size();
}

std::optional<int> PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      // The readers may not have taken the last bytes yet. A descendant still
      // holding a stream open keeps its reader going: wait only a while for it.
      std::unique_lock lock(mutex_);
      // The later of the two times counts: with a 10 s timeout and an exit after 1 s, the readers
      // get up to 9 s more; with a timeout of 0 they still get 2 s.
      changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + READERS_GRACE),
                          [this] { return readers_running_ == 0; });
      return exit_code_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Wait for the child's exit through a process descriptor; without one, check again shortly.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // The descriptor becomes readable when the child exits. However poll ends, the loop goes back
    // to waitpid, which alone decides.
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
      ::close(pidfd);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Checks once without waiting for an exit, but also reaps a child that has ended, and may then
// spend the grace period on its last output.
bool PtyProcess::running() {
  if (exit_code_) return false;
  return !wait_exit(0ms).has_value();
}

void PtyProcess::interrupt() { ::kill(pid_, SIGINT); }

// Only argv, env and cwd are passed on; the terminal options have no effect here. No `input` and
// an empty one both give an empty standard input.
ProcessResult run_process(const ProcessOptions& options, std::optional<std::string> input,
                          std::chrono::milliseconds timeout) {
  support::ChildOptions child;
  child.argv = options.argv;
  child.env = options.env;
  child.cwd = options.cwd;
  // Standard input: a pipe that ends after `input`.
  auto ran = support::run_to_end(child, input.value_or(std::string()), timeout);
  if (!ran) throw std::runtime_error(ran.error().message);
  return ProcessResult{std::move(ran->out), std::move(ran->err), ran->exit_code};
}

std::string test_program(std::string_view name) {
  return std::string(KC_TEST_BIN_DIR) + "/tests/" + std::string(name);
}

}  // namespace kc::test
