/*
 * Keeps the times of failed logins in memory, one list per key, and derives from them how long a
 * source must wait. Each failure is entered under two keys, source with account and source alone,
 * and blocked_for returns the longer wait. The public methods take the mutex, and the private
 * helpers count on it being held. The lists are taken to run from oldest to newest, so callers
 * should pass times that do not go backwards.
 */
#include "server/auth/login_limiter.hpp"

#include <algorithm>

namespace kc::server {
// The NUL keeps the parts apart: "ab" with "c" and "a" with "bc" give different keys. Names alike
// in their first 128 bytes share one count.
std::string login_pair_key(std::string_view source, std::string_view username) {
  std::string key = "a";
  key += source.substr(0, 64);
  key += '\0';
  key += username.substr(0, 128);
  return key;
}

std::string login_source_key(std::string_view source) { return "s" + std::string(source.substr(0, 64)); }

LoginLimiter::LoginLimiter(LoginLimits limits) : limits_(limits) {}

// Stops at the first failure that still counts, which relies on the order of the list. One exactly
// a window old is dropped.
void LoginLimiter::prune(std::deque<TimePoint>& failures, TimePoint now) const {
  while (!failures.empty() && failures.front() + limits_.window <= now) failures.pop_front();
}

// A limit of zero or less turns this layer off.
std::optional<std::chrono::seconds> LoginLimiter::wait_of(const std::string& key, int max_failures, TimePoint now) {
  auto it = failures_.find(key);
  if (it == failures_.end() || max_failures <= 0) return std::nullopt;
  prune(it->second, now);
  if (static_cast<int>(it->second.size()) < max_failures) return std::nullopt;
  // Free again when the oldest failure that still counts leaves the window.
  auto index = it->second.size() - static_cast<std::size_t>(max_failures);
  // With a limit of 5, a window of 900 s and failures at 0, 10, 20, 30 and 40 s, the index is 0
  // and the key is free at 900; asked at 100, the wait is 800 s.
  auto free_at = it->second[index] + limits_.window;
  // Rounded up, so that a caller who waits exactly this long does not come back too early.
  auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
  return std::max(wait, std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> LoginLimiter::blocked_for(std::string_view source, std::string_view username,
                                                              TimePoint now) {
  std::lock_guard lock(mutex_);
  auto by_pair = wait_of(login_pair_key(source, username), limits_.max_failures, now);
  auto by_source = wait_of(login_source_key(source), limits_.max_source_failures, now);
  if (by_pair && by_source) return std::max(*by_pair, *by_source);
  return by_pair ? by_pair : by_source;
}

void LoginLimiter::add_failure(std::string key, int max_failures, TimePoint now) {
  // Room is made only for a new key; one already present adds no entry to the map.
  if (failures_.size() >= limits_.max_names && failures_.find(key) == failures_.end()) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= limits_.max_names) {
      auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
        // The pass above erased every empty list, so back() is valid here. The lists are compared
        // by their newest failure.
        return a.second.back() < b.second.back();
      });
      failures_.erase(oldest);
    }
  }
  auto& list = failures_[std::move(key)];
  prune(list, now);
  list.push_back(now);
  // Only the newest max_failures entries can ever matter.
  while (static_cast<int>(list.size()) > std::max(1, max_failures)) list.pop_front();
}

void LoginLimiter::record_failure(std::string_view source, std::string_view username, TimePoint now) {
  std::lock_guard lock(mutex_);
  add_failure(login_pair_key(source, username), limits_.max_failures, now);
  add_failure(login_source_key(source), limits_.max_source_failures, now);
}

// Only the pair is cleared. The count of the source alone stays, so one successful login does not
// wipe out its failures at other names.
void LoginLimiter::record_success(std::string_view source, std::string_view username) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(login_pair_key(source, username));
  if (it != failures_.end()) failures_.erase(it);
}

}  // namespace kc::server
