#include "main/entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "platform/console.hpp"
#include "tui/terminal.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;

// Exit code when the run time itself cannot be built.
constexpr int kRuntimeFailureExitCode = 2;

[[noreturn]] void fail_with(const ApiError& error) {
  (void)restore_terminal();
  print_err("ошибка: " + error.text() + "\n");
  exit_with_prompt(1);
}

asio::awaitable<void> entry_task(MainFlow flow, Runtime runtime) {
  platform::use_utf8_console();
  Status outcome = co_await flow(runtime);
  if (outcome) exit_with_prompt(0);
  fail_with(outcome.error());
}

}  // namespace

void end_process(int code) {
  (void)restore_terminal();
  platform::restore_console();
  std::fflush(nullptr);
  std::_Exit(code);
}

void exit_with_prompt(int code) {
  (void)restore_terminal();
  (void)prompt_line(EXIT_PROMPT);
  end_process(code);
}

void run_entry(const MainFlow& flow) {
  std::optional<asio::thread_pool> workers;
  try {
    workers.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    end_process(kRuntimeFailureExitCode);
  }
  platform::route_interrupts_away_from_this_thread();

  asio::io_context first_thread(1);
  Runtime runtime{first_thread.get_executor(), workers->get_executor(), terminal_console()};
  asio::co_spawn(first_thread, entry_task(flow, runtime), [](std::exception_ptr failure) {
    // Library exceptions are turned into values at module edges; one that still
    // escapes ends the program like any other failed flow.
    if (failure) fail_with(ApiError::other("внутренняя ошибка"));
  });
  first_thread.run();
  // The entry task ends the process; only a run time stopped from outside gets here.
  end_process(0);
}

}  // namespace kc
