#pragma once
// The scrape endpoint: plain HTTP on a listener of its own, GET /metrics and
// nothing else, on one thread of its own so that a busy API never delays it.
// Requests are bounded in size and time, and so are the connections it holds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/core/metrics.hpp"
#include "server/core/result.hpp"

namespace kc::server {

struct MetricsOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::milliseconds request_timeout{10000};  // a whole request, and the wait for the next one
  std::size_t header_limit = 8 * 1024;
  std::size_t max_connections = 16;  // more are closed at once
};

inline constexpr std::string_view METRICS_PATH = "/metrics";
inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

class MetricsListener {
 public:
  // Binds and starts serving `metrics`, which must outlive the listener.
  static Result<std::unique_ptr<MetricsListener>> start(const MetricsOptions& options, const Metrics& metrics);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:9464" or "[::1]:9464".
  std::string address() const;
  // Stops accepting and ends every connection and the thread. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit MetricsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc::server
