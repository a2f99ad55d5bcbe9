#pragma once
// The server's figures for scraping: a fixed set of counters, gauges and one
// histogram, each a lock-free atomic, so that counting never allocates or
// waits. The text a scrape reads is built only then.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kc::server {

// One route of the request counter, as its labels name it.
struct RouteLabel {
  std::string method;
  std::string route;  // the route's template, never a request's own path
};

enum class Count { MessagesSent, FailedLogins, ThrottledLogins, DroppedFrames };
enum class Level { Connections, WebSockets };

class Metrics {
 public:
  // The request counter's routes, by slot; one more slot, other_route(),
  // takes every request no route matched.
  explicit Metrics(std::vector<RouteLabel> routes = {});
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::size_t other_route() const { return routes_.size(); }
  // A slot beyond other_route() counts as other_route().
  void request(std::size_t route, unsigned status) noexcept;
  void add(Count count, std::uint64_t n = 1) noexcept;
  void raise(Level level) noexcept;
  void lower(Level level) noexcept;
  // One group commit of the write queue.
  void commit_took(std::chrono::nanoseconds duration) noexcept;

  // The text exposition format, version 0.0.4.
  std::string render() const;

 private:
  static constexpr std::size_t COUNTS = 4;
  static constexpr std::size_t LEVELS = 2;

  std::vector<RouteLabel> routes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> requests_;  // (routes + 1) x status slots
  std::array<std::atomic<std::uint64_t>, COUNTS> counts_{};
  std::array<std::atomic<std::int64_t>, LEVELS> levels_{};
  std::array<std::atomic<std::uint64_t>, 14> commit_buckets_{};  // per bound, then beyond the last
  std::atomic<std::uint64_t> commit_nanoseconds_{0};
};

// Holds one unit of a gauge while it lives; nothing without a registry.
class LevelHold {
 public:
  LevelHold(Metrics* metrics, Level level) : metrics_(metrics), level_(level) {
    if (metrics_) metrics_->raise(level_);
  }
  ~LevelHold() {
    if (metrics_) metrics_->lower(level_);
  }
  LevelHold(const LevelHold&) = delete;
  LevelHold& operator=(const LevelHold&) = delete;

 private:
  Metrics* metrics_;
  Level level_;
};

}  // namespace kc::server
