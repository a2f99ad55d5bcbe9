/*
 * Throttles logins by failures kept in the shared store, under one key for source and user name
 * together and another for the source alone. blocked_for asks about both and record_failure adds
 * to both, while record_success clears only the pair's, so one good login does not wipe the
 * source's count. Times are wall-clock milliseconds; the TimePoint arguments are ignored.
 */
#include "server/auth/shared_login_limiter.hpp"

#include <algorithm>

namespace kc::server {

SharedLoginLimiter::SharedLoginLimiter(LoginLimits limits, SharedLimits& shared, WallClock clock)
    : limits_(limits), shared_(shared), clock_(std::move(clock)) {}

std::int64_t SharedLoginLimiter::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

std::optional<std::chrono::seconds> SharedLoginLimiter::wait_of(const std::string& key, int max_failures,
                                                               std::int64_t now) {
  if (max_failures <= 0) return std::nullopt;
  const std::int64_t window_ms = std::chrono::milliseconds(limits_.window).count();
  // The limit is reached when a max_failures-th newest failure exists inside the window. An empty
  // outer result means the store failed, an empty inner one that there were too few failures.
  auto oldest_counted = shared_.nth_newest_failure(key, max_failures, now - window_ms);
  if (!oldest_counted || !*oldest_counted) return std::nullopt;
  // Free again when the oldest failure that still counts leaves the window.
  const std::int64_t wait_ms = **oldest_counted + window_ms - now;
  // Rounds up, so that nobody is sent back too early: with a 60 s window and that failure 20,500
  // ms old, 39,500 ms remain and the answer is 40.
  return std::chrono::seconds(std::max<std::int64_t>(1, (wait_ms + 999) / 1000));
}

std::optional<std::chrono::seconds> SharedLoginLimiter::blocked_for(std::string_view source,
                                                                    std::string_view username, TimePoint) {
  const std::int64_t now = now_ms();
  auto by_pair = wait_of(login_pair_key(source, username), limits_.max_failures, now);
  auto by_source = wait_of(login_source_key(source), limits_.max_source_failures, now);
  if (by_pair && by_source) return std::max(*by_pair, *by_source);
  return by_pair ? by_pair : by_source;
}

void SharedLoginLimiter::record_failure(std::string_view source, std::string_view username, TimePoint) {
  const std::int64_t now = now_ms();
  const std::int64_t forget = now - std::chrono::milliseconds(limits_.window).count();
  (void)shared_.add_failure(login_pair_key(source, username), now, forget);
  (void)shared_.add_failure(login_source_key(source), now, forget);
}

void SharedLoginLimiter::record_success(std::string_view source, std::string_view username) {
  (void)shared_.forget_failures(login_pair_key(source, username));
}

}  // namespace kc::server
