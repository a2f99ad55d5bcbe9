/*
 * Decides whether a key may act now by spending tokens that grow back with time. Nothing runs in
 * the background: take finds or creates the key's bucket, refills it for the time since it was
 * last updated, then takes a token or works out the wait. refill and make_room rely on take
 * holding mutex_.
 */
#include "server/core/rate_limit.hpp"

#include <algorithm>
#include <cmath>

namespace kc::server {

RateLimiter::RateLimiter(RateLimits limits) : limits_(limits) {}

void RateLimiter::refill(Bucket& bucket, TimePoint now) const {
  // A clock that went backwards (only a test's can) adds nothing.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket.at).count());
  // At 20 a second and a burst of 100, 98 tokens would grow to 108 in half a second and are held
  // at 100.
  bucket.tokens = std::min(limits_.burst, bucket.tokens + elapsed * limits_.per_second);
  bucket.at = std::max(bucket.at, now);
}

void RateLimiter::make_room(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    // A full bucket can go without loss, since take starts a new key with a full one too.
    it = it->second.tokens >= limits_.burst ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() >= limits_.max_keys) {
    // Everyone is busy: the fullest bucket goes, which forgives the least.
    auto fullest = std::max_element(buckets_.begin(), buckets_.end(),
                                    [](const auto& a, const auto& b) { return a.second.tokens < b.second.tokens; });
    buckets_.erase(fullest);
  }
}

std::optional<std::chrono::seconds> RateLimiter::take(std::string_view key, TimePoint now) {
  if (limits_.per_second <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.max_keys) make_room(now);
    it = buckets_.emplace(std::string(key), Bucket{limits_.burst, now}).first;
  }
  Bucket& bucket = it->second;
  refill(bucket, now);
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  // With 0.5 tokens at 0.25 a second the wait is 0.5 / 0.25 = 2 s; a wait of 0.025 s is rounded up
  // to 1.
  const double wait = (1 - bucket.tokens) / limits_.per_second;
  return std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))));
}

}  // namespace kc::server
