#pragma once
// A token bucket per key (a user id): `rate` tokens a second up to `burst`, one
// taken per action. Time is the monotonic clock's, so a step of the system clock
// neither frees nor blocks anyone. Memory is bounded: buckets that have refilled
// are forgotten first.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kc::server {

struct RateLimits {
  double per_second = 20;  // 0: no limit
  double burst = 100;
  std::size_t max_keys = 100000;
};

class RateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit RateLimiter(RateLimits limits = {});

  // Takes one token for `key`; when there is none, nothing is taken and the
  // answer is how long until there is one (at least a second, for Retry-After).
  std::optional<std::chrono::seconds> take(std::string_view key, TimePoint now);

 private:
  struct Bucket {
    double tokens;
    TimePoint at;
  };
  void refill(Bucket& bucket, TimePoint now) const;
  void make_room(TimePoint now);

  RateLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace kc::server
