#pragma once
// Programs started by tests and benchmarks as child processes on POSIX: standard
// streams through pipes, read on threads of their own, so a caller waits for an
// expected text with a time-out instead of polling. The child closes every
// inherited descriptor above 2 (Asio's sockets are not close-on-exec) and is
// killed when the starting process dies.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace kc::support {

using namespace std::chrono_literals;

// Why a child process could not be started, did not get ready or did not end well.
struct SupportError {
  enum class Kind { CannotStart, NotReady, BadExit };
  Kind kind;
  std::string message;
};
template <class T>
using Result = kc::Result<T, SupportError>;
using Status = kc::Result<void, SupportError>;

enum class Sink {
  Discard,     // /dev/null
  Capture,     // a pipe of its own, kept in memory
  WithErrors,  // standard output only: into the capture of standard error
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  // Set (or, with an empty optional, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;            // empty: inherit
  bool pipe_input = false;    // else standard input is /dev/null
  Sink output = Sink::Capture;
  Sink errors = Sink::Capture;  // Discard or Capture
  // Beyond this many bytes a capture keeps only its newest part.
  std::size_t kept_bytes = std::numeric_limits<std::size_t>::max();
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to standard input (pipe_input); false when the child no longer reads.
  bool write_input(std::string_view bytes);
  void close_input();

  // Waits until the capture of standard output (from byte `from` on) or of
  // standard error contains `text`; false on time-out or once the stream ended without it.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0);
  bool wait_for_errors(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0);
  std::string output() const;
  std::string errors() const;

  void signal(int signal_number) const;
  // The exit code, or -signal when a signal ended it; nothing on time-out.
  // Once it has ended, also waits until its captured streams are read whole.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGKILL (unless it has ended already) and the exit as wait_exit says it.
  int kill_and_wait();
  bool running();

 private:
  struct Capture {
    std::string text;
    std::size_t dropped = 0;  // bytes let go from the front (kept_bytes)
    bool ended = false;
  };
  ChildProcess() = default;
  void read_into(int fd, Capture& capture);
  bool wait_for(const Capture& capture, std::string_view text, std::chrono::milliseconds timeout, std::size_t from);
  void join_readers();

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int input_fd_ = -1;
  std::size_t kept_bytes_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Capture output_;
  Capture errors_;
  std::vector<std::thread> readers_;
};

// Runs a program to its end; `input` (if any) is written to its standard input,
// else it reads /dev/null. Its output goes where `options` say.
struct RunResult {
  std::string out;
  std::string err;
  std::optional<int> exit_code;  // nothing when it had to be killed after `timeout`
};
Result<RunResult> run_to_end(ChildOptions options, const std::optional<std::string>& input,
                             std::chrono::milliseconds timeout = 20s);

// Figures of a running process, from /proc.
struct ProcessFigures {
  long resident_kib = 0;       // VmRSS
  long peak_resident_kib = 0;  // VmHWM
  long threads = 0;
  double cpu_ms = 0;  // every thread's run time so far
};
Result<ProcessFigures> process_figures(pid_t pid);

// Raises this process's open-file limit to its hard limit (children inherit it); the limit now.
long raise_file_limit();

}  // namespace kc::support
