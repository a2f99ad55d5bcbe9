#pragma once
// The process entry: the run time, the main flow on the first thread, and the
// one way the process ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

#include "tui/console.hpp"
#include "util/error.hpp"

namespace kc {

inline constexpr std::string_view EXIT_PROMPT = "\nНажмите Enter для выхода... ";

// Where work runs: the process's first thread drives the screens and blocks in
// console reads; the worker threads keep background tasks going meanwhile.
struct Runtime {
  boost::asio::any_io_executor main;
  boost::asio::any_io_executor background;
  Console& console;  // every screen's input and output
};

// How many worker threads the run time starts.
std::size_t worker_thread_count();

using MainFlow = std::function<boost::asio::awaitable<Status>(const Runtime&)>;

// The only way the process ends: restores the terminal, flushes the output and
// ends the whole process with `code` at once. Background tasks are neither
// waited for nor torn down.
[[noreturn]] void end_process(int code);

// How the main flow ended, told on `console`: on an error its line "ошибка: …"
// on standard error; then EXIT_PROMPT and a wait for a line (or the end of
// input). Returns the exit code: 0 on success, 1 on an error.
int report_outcome(const Status& outcome, Console& console);

// Creates the run time, switches the console to UTF-8, awaits `flow` on this
// thread and ends the process: exit code 0 on success; on an error its line on
// standard error and exit code 1; both after EXIT_PROMPT.
[[noreturn]] void run_entry(const MainFlow& flow);

}  // namespace kc
