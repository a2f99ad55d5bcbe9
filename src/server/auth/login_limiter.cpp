#include "server/auth/login_limiter.hpp"

#include <algorithm>

namespace kc::server {

LoginLimiter::LoginLimiter(LoginLimits limits) : limits_(limits) {}

void LoginLimiter::prune(std::deque<TimePoint>& failures, TimePoint now) const {
  while (!failures.empty() && failures.front() + limits_.window <= now) failures.pop_front();
}

std::optional<std::chrono::seconds> LoginLimiter::blocked_for(std::string_view username, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(username);
  if (it == failures_.end()) return std::nullopt;
  prune(it->second, now);
  if (static_cast<int>(it->second.size()) < limits_.max_failures) return std::nullopt;
  // Free again when the oldest failure that still counts leaves the window.
  auto index = it->second.size() - static_cast<std::size_t>(limits_.max_failures);
  auto free_at = it->second[index] + limits_.window;
  auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginLimiter::record_failure(std::string_view username, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= limits_.max_names && failures_.find(username) == failures_.end()) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= limits_.max_names) {
      auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      failures_.erase(oldest);
    }
  }
  auto& list = failures_[std::string(username)];
  prune(list, now);
  list.push_back(now);
  // Only the newest max_failures entries can ever matter.
  while (static_cast<int>(list.size()) > limits_.max_failures) list.pop_front();
}

void LoginLimiter::record_success(std::string_view username) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(username);
  if (it != failures_.end()) failures_.erase(it);
}

}  // namespace kc::server
