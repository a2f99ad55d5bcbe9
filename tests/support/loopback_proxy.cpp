/*
 * Runs tinyproxy from a temporary folder that holds its configuration. The constructor does the
 * whole start and does not report failure by itself: the port stays 0 and the reasons gather in a
 * text that the log puts in front of the process's output. The destructor stops the process before
 * it deletes the folder.
 */
#include "support/loopback_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kc::test {

namespace {

// A port nobody listens on now. tinyproxy takes its port from its configuration,
// so one is picked here; the start is tried again should another program take it first.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Port 0 in the address makes the kernel choose. If a call fails, the function returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string configuration(std::uint16_t port, const LoopbackProxyOptions& options) {
  std::string text = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 64\nAllow 127.0.0.1\n"
                     "DisableViaHeader Yes\n";
  for (std::uint16_t allowed : options.connect_ports) text += "ConnectPort " + std::to_string(allowed) + "\n";
  // Without a user the line is left out and the proxy asks for no credentials.
  if (!options.user.empty()) text += "BasicAuth " + options.user + " " + options.password + "\n";
  return text;
}

// The start counts as done when this text shows up in the output, so it must match tinyproxy's
// wording exactly.
constexpr std::string_view kReady = "Accepting connections.";
// Where Debian's tinyproxy-bin puts it.
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

}  // namespace

LoopbackProxy::LoopbackProxy(LoopbackProxyOptions options) {
  std::random_device random;
  folder_ = std::filesystem::temp_directory_path() /
            ("kc-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(folder_);
  if (!std::filesystem::exists(kTinyproxy)) {
    failure_ = std::string(kTinyproxy) + " is missing: the test command installs it (package tinyproxy-bin)";
    return;
  }
  // port_ doubles as the mark of success: it is set only after the ready text was seen, which ends
  // the loop. Each of the three attempts may wait 10 s for it.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const std::uint16_t port = unused_port();
    std::ofstream(folder_ / "tinyproxy.conf") << configuration(port, options);
    ProcessOptions process;
    // -d keeps tinyproxy in the foreground, so that process_ controls the proxy itself.
    process.argv = {kTinyproxy, "-d", "-c", (folder_ / "tinyproxy.conf").string()};
    // Its log goes to standard output, line by line only on a terminal.
    process.separate_stderr = true;
    process_ = std::make_unique<PtyProcess>(process);
    if (process_->wait_for(kReady, 10s)) {
      port_ = port;
    } else {
      // Saved now because the next attempt replaces process_ and its output with it.
      failure_ += process_->output() + process_->error_output();
      process_->interrupt();
      (void)process_->wait_exit(5s);
    }
  }
}

LoopbackProxy::~LoopbackProxy() {
  if (process_ && process_->running()) {
    process_->interrupt();
    (void)process_->wait_exit(5s);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string LoopbackProxy::url(std::string_view credentials) const {
  return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackProxy::log() const {
  return failure_ + (process_ ? process_->output() : std::string());
}

// Leaves out the failure text that log() puts in front, so it suits `from` in wait_for_log: take
// it before an action, then wait for text from there on.
std::size_t LoopbackProxy::log_size() const { return process_ ? process_->output_size() : 0; }

// False at once when no process was ever started.
bool LoopbackProxy::wait_for_log(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  return process_ && process_->wait_for(text, timeout, from);
}

}  // namespace kc::test
