/*
 * Starts programs with posix_spawnp, talks to them through pipes, collects their exit status and
 * reads their resource use from /proc. Child keeps the parent's pipe ends and the process id: the
 * constructor creates the pipes and spawns, wait_for_output gathers output until a text appears,
 * and wait_exit or the destructor reaps the process. run_to_exit shares the same spawning step but
 * needs no pipes, as it only waits for the end.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kc::bench {
namespace {

// An inherited entry whose name is overridden is dropped before the overrides are appended, so an
// inherited A=1 with an override of A to 2 leaves just A=2.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

// The pointers borrow the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged. The closing null is how the spawn call finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A negative descriptor means /dev/null for that stream. The caller must reap the returned
// process.
pid_t spawn(const Launch& launch, int input_fd, int output_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) {
    // The duplicate does not inherit close-on-exec, so the child keeps its standard input while
    // the original pipe ends vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = merged_environment(launch.environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  // The error number is returned, not left in errno, hence strerror on the result.
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + launch.argv[0] + ": " + std::strerror(failed));
  return pid;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Child::Child(const Launch& launch) {
  int input[2];
  int output[2] = {-1, -1};
  // Without O_CLOEXEC the child would also hold the write end of its own input and would never see
  // end of file after the parent closes it.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (launch.capture_output && ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  try {
    pid_ = spawn(launch, input[0], output[1]);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here;
    // those of an output pipe that was not asked for are still -1.
    for (int fd : {input[0], input[1], output[0], output[1]}) {
      if (fd >= 0) ::close(fd);
    }
    throw;
  }
  ::close(input[0]);
  // While the parent held this write end, reading the output would never report its end.
  if (output[1] >= 0) ::close(output[1]);
  input_fd_ = input[1];
  output_fd_ = output[0];
}

Child::~Child() {
  kill_and_reap();
  if (input_fd_ >= 0) ::close(input_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
}

// Everything read stays in output_, and each call searches it from the start, so a text that
// arrived during an earlier call is found at once.
bool Child::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t searched_from = 0;
  char buffer[65536];
  for (;;) {
    if (output_.find(text, searched_from) != std::string::npos) return true;
    // The next search steps back by one byte less than the text's length, to catch a match split
    // between two reads: with 10 bytes read and a 4-byte text it resumes at 7.
    searched_from = output_.size() >= text.size() ? output_.size() - text.size() + 1 : 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (output_fd_ < 0 || left.count() <= 0) return false;
    pollfd ready{output_fd_, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // The time left is computed again on each pass, so interruptions do not extend the limit.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Child::write_input(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(input_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the child's input failed");
    // A pipe may accept only part of the text; the rest goes out on the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Child::wait_exit() {
  if (pid_ < 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgetting the id makes later waits return -1 and keeps kill_and_reap from signalling a
  // process that has since been given the same number.
  pid_ = -1;
  return exit_code(status);
}

void Child::kill_and_reap() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit();
}

int run_to_exit(const Launch& launch) {
  pid_t pid = spawn(launch, -1, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code(status);
}

// Entries that cannot be read leave their figures at zero instead of throwing.
ProcessFigures process_figures(pid_t pid) {
  ProcessFigures figures;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "VmHWM:") fields >> figures.peak_resident_kib;
    if (name == "Threads:") fields >> figures.threads;
  }
  // schedstat counts nanoseconds; the clock ticks of stat are too coarse for a few milliseconds.
  std::error_code ec;
  double ns = 0;
  // Run time is kept per thread, so it is summed over the task directory; a thread that ends
  // during the walk is skipped when its file cannot be read.
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) ns += run_ns;
  }
  figures.cpu_ms = ns / 1e6;
  return figures;
}

}  // namespace kc::bench
