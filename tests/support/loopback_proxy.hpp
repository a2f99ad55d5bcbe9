#pragma once
// A real HTTP proxy on loopback for tests: Debian's tinyproxy, started with a
// configuration of its own in the foreground, its log read from its output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/pty.hpp"

namespace kc::test {

struct LoopbackProxyOptions {
  // Both set: every request needs these Basic credentials (else 407).
  std::string user;
  std::string password;
  // Ports a CONNECT may reach; empty: any. Others are refused with 403.
  std::vector<std::uint16_t> connect_ports;
};

class LoopbackProxy {
 public:
  explicit LoopbackProxy(LoopbackProxyOptions options = {});
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // False when tinyproxy could not be started (the reason is in log()).
  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", with `credentials` ("user:password@") when given.
  std::string url(std::string_view credentials = {}) const;
  // Everything it has logged so far: one line per connection and request.
  std::string log() const;
  // Waits until its log holds `text` (after `from` bytes of it).
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 10s, std::size_t from = 0);
  std::size_t log_size() const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<PtyProcess> process_;
  std::uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace kc::test
