#pragma once
// Runs a program under a real pseudo-terminal for tests: type keys, wait for
// expected output with a time-out, read the exit code.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kc::test {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::vector<std::string> argv;
  // Variables set (or, with an empty optional, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: inherit
  // Standard error to a pipe of its own instead of the terminal.
  bool separate_stderr = false;
  // Standard output to a pipe of its own: the terminal then carries only what the
  // console itself writes (echo, cursor moves), the pipe the program's exact bytes.
  bool separate_stdout = false;
  // The terminal passes Enter on as "\r", as a Windows console delivers it, instead
  // of turning it into "\n" (for Wine's console, which reads the terminal itself).
  bool keep_carriage_return = false;
};

class PtyProcess {
 public:
  explicit PtyProcess(const ProcessOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Types bytes into the terminal.
  void send(std::string_view bytes);

  // Waits until the terminal output (from `from` on) contains `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s, std::size_t from = 0);
  // Same for standard error and standard output when they are captured separately.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = 10s, std::size_t from = 0);

  std::string output() const;
  std::string error_output() const;
  std::string standard_output() const;
  std::size_t output_size() const;

  // The exit code, or -signal when killed by a signal; nothing on time-out.
  // Once the process has ended, also waits (a little past `timeout` if need be)
  // until everything it wrote has been read, so the outputs are whole.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();

  pid_t pid() const { return pid_; }
  void interrupt();  // sends SIGINT to the process

 private:
  void read_loop(int fd, std::string& sink);

  pid_t pid_ = -1;
  int master_ = -1;
  int stderr_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_running_ = 0;  // guarded by mutex_
  std::string output_;
  std::string errors_;
  std::string standard_output_;
  std::thread output_reader_;
  std::thread error_reader_;
  std::thread stdout_reader_;
};

// Runs a program to its end with pipes for its standard streams.
struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // nothing when it had to be killed after `timeout`
};
ProcessResult run_process(const ProcessOptions& options, std::optional<std::string> input,
                          std::chrono::milliseconds timeout = 20s);

// Path of a helper program built beside the tests.
std::string test_program(std::string_view name);

}  // namespace kc::test
