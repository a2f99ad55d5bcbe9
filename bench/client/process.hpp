#pragma once
// Started programs for the start-up and footprint figures: standard input a
// pipe kept open (the client then reads it as bytes), standard output a pipe
// read until an expected text, standard error discarded.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kc::bench {

struct Launch {
  std::vector<std::string> argv;                    // argv[0] is looked up on PATH
  std::map<std::string, std::string> environment;   // set on top of this process's
  bool capture_output = true;                       // else standard output goes to /dev/null
};

class Child {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit Child(const Launch& launch);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output until `text` has appeared; false on end of output or after `limit`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
  void write_input(std::string_view text);
  // Waits for the end; the exit code, or -1 after a signal.
  int wait_exit();
  void kill_and_reap();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// Runs a program to its end with standard output discarded; the exit code.
int run_to_exit(const Launch& launch);

// Resident and CPU figures of a running process, from /proc.
struct ProcessFigures {
  long peak_resident_kib = 0;  // VmHWM
  int threads = 0;
  double cpu_ms = 0;  // every thread's run time so far
};
ProcessFigures process_figures(pid_t pid);

}  // namespace kc::bench
