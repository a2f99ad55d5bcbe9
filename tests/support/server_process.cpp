/*
 * Starts the server executable as a child process, reads its port out of the captured log and ends
 * it by signal. start() builds the command line and then normally runs wait_until_ready(), which
 * fills in the port that port() and url() report. If the options switch that wait off, the port
 * stays 0 until the caller runs wait_until_ready() itself. Expected failures come back as error
 * values, most of them carrying the log text.
 */
#include "support/server_process.hpp"

#include <signal.h>

#include <algorithm>
#include <regex>

namespace kc::support {
namespace {
constexpr std::string_view READY = "listening on ";
}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(ServerOptions options) {
  ChildOptions child;
  child.argv = {options.program.string(), "serve", "--data", options.data_dir.string(),
                "--listen", "127.0.0.1:" + std::to_string(options.port)};
  if (options.tls) {
    child.argv.insert(child.argv.end(), {"--tls-cert", options.tls->certificate_chain.string(), "--tls-key",
                                         options.tls->private_key.string()});
  }
  child.argv.insert(child.argv.end(), options.extra.begin(), options.extra.end());
  child.env = options.env;
  child.output = Sink::WithErrors;
  child.errors = Sink::Capture;
  child.kept_bytes = options.kept_log_bytes;
  auto started = ChildProcess::start(child);
  if (!started) return std::move(started).error();
  std::unique_ptr<ServerProcess> server(new ServerProcess());
  server->child_ = std::move(*started);
  server->tls_ = options.tls.has_value();
  if (options.wait_until_ready) {
    if (auto ready = server->wait_until_ready(options.ready_timeout); !ready) return std::move(ready).error();
  }
  return server;
}

Status ServerProcess::wait_until_ready(std::chrono::milliseconds timeout) {
  // One deadline covers both waits: with a 30 s timeout and the phrase seen after 10 s, about 20 s
  // are left for the line end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool said = child_->wait_for_errors(READY, timeout);
  std::string text = log();
  if (said) {
    // The line is whole once its port is followed by the line end.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The search begins at the phrase, since line ends of earlier log lines would prove nothing
    // about this one. A remainder below zero is raised to 0.
    said = child_->wait_for_errors("\n", std::max(left, 0ms), text.find(READY));
    text = log();
  }
  std::smatch match;
  static const std::regex line("listening on https?://127\\.0\\.0\\.1:(\\d+) ");
  if (!said || !std::regex_search(text, match, line)) {
    (void)child_->kill_and_wait();
    return SupportError{SupportError::Kind::NotReady, "the server did not start listening: " + log()};
  }
  port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  return {};
}

ServerProcess::~ServerProcess() { (void)child_->kill_and_wait(); }

std::string ServerProcess::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int ServerProcess::signal_and_wait(int signal_number) {
  child_->signal(signal_number);
  // Gives -1 if the child has not ended within the hour.
  return child_->wait_exit(std::chrono::hours(1)).value_or(-1);
}

Status ServerProcess::stop(std::chrono::milliseconds grace) {
  // For a child that is already gone the zero wait only collects its exit code, and no signal is
  // sent.
  if (!child_->running()) {
    auto code = child_->wait_exit(0ms);
    if (code == 0) return {};
    return SupportError{SupportError::Kind::BadExit, "the server had ended abnormally: " + log()};
  }
  child_->signal(SIGTERM);
  auto code = child_->wait_exit(grace);
  // No code within the grace period means the child is still running; it is killed, and the caller
  // gets an error although the process is gone.
  if (!code) {
    (void)child_->kill_and_wait();
    return SupportError{SupportError::Kind::BadExit, "the server did not stop on SIGTERM and was killed"};
  }
  if (*code != 0) return SupportError{SupportError::Kind::BadExit, "the server ended abnormally: " + log()};
  return {};
}

}  // namespace kc::support
