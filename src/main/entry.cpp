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

// The screens may have left the terminal in raw mode or on the alternate screen.
[[noreturn]] void end_with_outcome(const Status& outcome, Console& console) {
  (void)restore_terminal();
  end_process(report_outcome(outcome, console));
}

asio::awaitable<void> entry_task(MainFlow flow, Runtime runtime) {
  platform::use_utf8_console();
  Status outcome = co_await flow(runtime);
  end_with_outcome(outcome, runtime.console);
}

}  // namespace

void end_process(int code) {
  (void)restore_terminal();
  platform::restore_console();
  std::fflush(nullptr);
  std::_Exit(code);
}

int report_outcome(const Status& outcome, Console& console) {
  if (!outcome) console.print_err("ошибка: " + outcome.error().text() + "\n");
  (void)console.prompt_line(EXIT_PROMPT);
  return outcome ? 0 : 1;
}

// The workers carry the realtime connection, whose reader and writer share one
// strand and so never run at once, and the Ctrl+C watcher, which waits without
// holding a thread; requests and screens run on the first thread. Nothing there
// blocks, so one worker keeps all of it going; more would only add stacks,
// arenas and wake-ups.
std::size_t worker_thread_count() { return 1; }

void run_entry(const MainFlow& flow) {
  std::optional<asio::thread_pool> workers;
  try {
    workers.emplace(worker_thread_count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    end_process(kRuntimeFailureExitCode);
  }
  platform::route_interrupts_away_from_this_thread();

  asio::io_context first_thread(1);
  Runtime runtime{first_thread.get_executor(), workers->get_executor(), terminal_console()};
  asio::co_spawn(first_thread, entry_task(flow, runtime), [&runtime](std::exception_ptr failure) {
    // Library exceptions are turned into values at module edges; one that still
    // escapes ends the program like any other failed flow.
    if (failure) end_with_outcome(ApiError::other("внутренняя ошибка"), runtime.console);
  });
  first_thread.run();
  // The entry task ends the process; only a run time stopped from outside gets here.
  end_process(0);
}

}  // namespace kc
