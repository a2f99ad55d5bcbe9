#pragma once
// Failed logins per user name sent (unknown names included) within a sliding
// window. Memory is bounded: stale entries go first, then the oldest.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kc::server {

struct LoginLimits {
  int max_failures = 5;
  std::chrono::seconds window{15 * 60};
  std::size_t max_names = 100000;
};

class LoginLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit LoginLimiter(LoginLimits limits = {});

  // How long the name must wait before the next attempt, or nothing when it may try now.
  std::optional<std::chrono::seconds> blocked_for(std::string_view username, TimePoint now);
  void record_failure(std::string_view username, TimePoint now);
  void record_success(std::string_view username);

 private:
  void prune(std::deque<TimePoint>& failures, TimePoint now) const;

  LoginLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::deque<TimePoint>, std::less<>> failures_;
};

}  // namespace kc::server
