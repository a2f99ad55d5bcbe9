#pragma once
// The client's figures, each measured in the same run as its anchor.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rows.hpp"
#include "support/child_process.hpp"

namespace kc::bench {

struct Setup {
  std::string server_url;      // http://127.0.0.1:PORT, a running server with the demo data
  std::string client;          // the Release client executable
  std::string curl = "curl";
  std::string server_log;      // the server's request log, for its own time per request; may be empty
  std::string session_dir;     // a data directory with a saved session of the bench user
  std::string access_token;
  std::string refresh_token;
  bool quick = false;          // minimal sizes: only proves that everything still runs
  FigureSelection only;        // names or name prefixes; none: all
};

// The figures of each group, by name; a group is measured when one of them is wanted.
inline const std::vector<std::string_view> STARTUP_FIGURES = {"startup.login-prompt", "startup.chat-list"};
inline const std::vector<std::string_view> REQUEST_FIGURES = {"requests.chat-list.vs-curl",
                                                              "requests.chat-list.server-time"};
inline const std::vector<std::string_view> EVENT_FIGURES = {"events.inbound"};
inline const std::vector<std::string_view> FOOTPRINT_FIGURES = {"footprint.memory", "footprint.idle-cpu",
                                                                "footprint.size"};

// exec → login prompt, exec → chat list with the saved session.
void startup_figures(const Setup& setup);
// Authorised chat list requests over the kept connection.
void request_figures(const Setup& setup);
// Inbound realtime events to the shell's event queue.
void event_figures(const Setup& setup);
// The client at the chat screen: memory, threads, idle CPU, size.
void footprint_figures(const Setup& setup);

// A started program.
using Launch = support::ChildOptions;
using support::ProcessFigures;

// `argv` with standard input and output on /dev/null.
inline Launch quiet(std::vector<std::string> argv) {
  Launch launch;
  launch.argv = std::move(argv);
  launch.output = support::Sink::Discard;
  launch.errors = support::Sink::Discard;
  return launch;
}

// Runs a program to its end; the exit code, or -signal.
inline int run_to_exit(const Launch& launch) {
  auto ran = support::run_to_end(launch, std::nullopt, std::chrono::hours(1));
  if (!ran) throw std::runtime_error(ran.error().message);
  return ran->exit_code.value_or(-1);
}

inline ProcessFigures figures_of(pid_t pid) {
  auto figures = support::process_figures(pid);
  if (!figures) throw std::runtime_error(figures.error().message);
  return *figures;
}

}  // namespace kc::bench
