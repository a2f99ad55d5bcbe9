/*
 * Starts HAProxy on a filled-in layout and hands it out only once a request has come back through
 * it. The start picks a loopback port and makes up to five attempts, each of which writes the
 * configuration to the same file again, runs the program and asks for /health until the answer is
 * 200. The child's two output streams share one capture, which serves both as the log and as the
 * place where a failed bind is recognised. The child is killed before its configuration file is
 * removed.
 */
#include "support/haproxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/http_call.hpp"

namespace kc::support {
namespace {

SupportError not_ready(const std::string& what) { return {SupportError::Kind::NotReady, what}; }

// The search goes on behind the inserted value, so a value that contains `name` itself is not
// replaced again without end.
void replace_all(std::string& text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

// A loopback port free at this moment: HAProxy cannot say which one it picked itself.
std::optional<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::optional<std::uint16_t> port;
  // The address still has port 0, which lets the kernel choose one, and getsockname tells which.
  // The socket is closed before the return, so nothing reserves the port afterwards.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::filesystem::path fresh_config_path() {
  std::random_device random;
  // The process id and a random number keep test programs running side by side from sharing a
  // file.
  return std::filesystem::temp_directory_path() /
         ("kc-haproxy-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + ".cfg");
}

}  // namespace

std::optional<std::filesystem::path> haproxy_program() {
  const char* path = std::getenv("PATH");
  // The sbin folders come last, so a haproxy found on PATH wins. Empty entries are skipped and do
  // not stand for the current folder.
  std::stringstream folders(std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/local/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / "haproxy";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<std::string> haproxy_config(const std::filesystem::path& layout, const std::string& bind_address,
                                   std::chrono::milliseconds check_interval, const std::vector<std::string>& servers) {
  std::ifstream in(layout);
  if (!in) return SupportError{SupportError::Kind::CannotStart, "cannot read " + layout.string()};
  const std::string interval = std::to_string(check_interval.count()) + "ms";
  std::string config;
  for (std::string line; std::getline(in, line);) {
    replace_all(line, "@BIND_ADDRESS@", bind_address);
    replace_all(line, "@CHECK_INTERVAL@", interval);
    // Only a line with @SERVER_ADDRESS@ is repeated, once per server: two servers turn it into a
    // line for instance1 and one for instance2, and an empty list drops it. @SERVER_NAME@ is
    // filled in on such lines only.
    if (line.find("@SERVER_ADDRESS@") == std::string::npos) {
      config += line + "\n";
      continue;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      std::string server = line;
      replace_all(server, "@SERVER_NAME@", "instance" + std::to_string(i + 1));
      replace_all(server, "@SERVER_ADDRESS@", servers[i]);
      config += server + "\n";
    }
  }
  return config;
}

std::optional<std::string> haproxy_unavailable() {
  if (!haproxy_program()) return "haproxy is not installed (scripts/install-deps test installs it)";
  return std::nullopt;
}

Result<std::unique_ptr<HaproxyProcess>> HaproxyProcess::start(HaproxyOptions options) {
  if (options.layout.empty()) options.layout = KC_HAPROXY_LAYOUT;
  std::unique_ptr<HaproxyProcess> proxy(new HaproxyProcess());
  proxy->config_file_ = fresh_config_path();
  // The port may be taken between choosing and binding it: then another one.
  Status started = not_ready("no free loopback port");
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = free_port();
    // A failed search uses up an attempt; if all five fail, the error set before the loop is what
    // the caller gets.
    if (!port) continue;
    started = proxy->launch(options, *port);
    // Another port helps only against a failed bind, which HAProxy reports in its log.
    if (started || proxy->log().find("cannot bind") == std::string::npos) break;
  }
  if (!started) return std::move(started).error();
  return proxy;
}

Status HaproxyProcess::launch(const HaproxyOptions& options, std::uint16_t port) {
  std::vector<std::string> servers;
  for (std::uint16_t backend : options.backends) servers.push_back("127.0.0.1:" + std::to_string(backend));
  auto config = haproxy_config(options.layout, "127.0.0.1:" + std::to_string(port), options.check_interval, servers);
  if (!config) return std::move(config).error();
  std::ofstream(config_file_) << *config;
  auto program = haproxy_program();
  if (!program) return SupportError{SupportError::Kind::CannotStart, *haproxy_unavailable()};
  ChildOptions child;
  // -db keeps HAProxy in the foreground, so the child started here is the proxy itself and pid(),
  // running() and the kill apply to it.
  child.argv = {program->string(), "-f", config_file_.string(), "-db"};
  child.output = Sink::WithErrors;
  child.errors = Sink::Capture;
  // The newest 1 MiB is kept, so a long run loses the oldest lines of its log.
  child.kept_bytes = 1 << 20;
  auto started = ChildProcess::start(child);
  if (!started) return std::move(started).error();
  // On a repeated attempt this also destroys the child of the one before.
  child_ = std::move(*started);
  port_ = port;
  // Nothing tells when it listens and has found an instance up: ask until it answers.
  const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each request, so a proxy that gave up, for instance over a taken port, is
    // reported at once and not after the whole ready_timeout.
    if (!child_->running()) return not_ready("haproxy ended at start: " + log());
    // A refused connection gives status 0 and HAProxy itself answers 503 while no instance is up;
    // both mean asking again.
    if (http_call(port_, "GET", "/health").status == 200) return {};
    std::this_thread::sleep_for(20ms);
  }
  (void)child_->kill_and_wait();
  return not_ready("no answer from /health through haproxy: " + log());
}

HaproxyProcess::~HaproxyProcess() {
  // There is no child when no launch got as far as starting one. The removal takes an error code
  // because a destructor must not throw, and the file may never have been written.
  if (child_) (void)child_->kill_and_wait();
  std::error_code ignored;
  std::filesystem::remove(config_file_, ignored);
}

}  // namespace kc::support
