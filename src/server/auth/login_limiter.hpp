#pragma once
// Failed logins, counted in layers within a sliding window instead of locking
// accounts (a lockout is itself a way to keep a user out):
// - per source address and account: guesses at one account from one place;
// - per source address: one place trying many names.
// A user who logs in from elsewhere is never refused because of someone else's
// failures. Time is the monotonic clock's. Memory is bounded: stale entries go
// first, then the one that failed longest ago.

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
  int max_failures = 5;  // per source address and account
  std::chrono::seconds window{15 * 60};
  std::size_t max_names = 100000;  // entries kept at most
  int max_source_failures = 30;    // per source address, whatever the names
};

// The keys failures are counted under. The two kinds cannot collide: a source
// address holds no NUL. Names too long to be real still count, under a bounded key.
std::string login_pair_key(std::string_view source, std::string_view username);
std::string login_source_key(std::string_view source);

class LoginThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoginThrottle() = default;
  // How long `source` must wait before it tries `username` again, or nothing
  // when it may try now.
  virtual std::optional<std::chrono::seconds> blocked_for(std::string_view source, std::string_view username,
                                                          TimePoint now) = 0;
  virtual void record_failure(std::string_view source, std::string_view username, TimePoint now) = 0;
  // Forgets the failures of this source at this account.
  virtual void record_success(std::string_view source, std::string_view username) = 0;
};

// The counts in this process's memory, for a server that runs alone.
class LoginLimiter final : public LoginThrottle {
 public:
  explicit LoginLimiter(LoginLimits limits = {});

  std::optional<std::chrono::seconds> blocked_for(std::string_view source, std::string_view username,
                                                  TimePoint now) override;
  void record_failure(std::string_view source, std::string_view username, TimePoint now) override;
  void record_success(std::string_view source, std::string_view username) override;

 private:
  std::optional<std::chrono::seconds> wait_of(const std::string& key, int max_failures, TimePoint now);
  void add_failure(std::string key, int max_failures, TimePoint now);
  void prune(std::deque<TimePoint>& failures, TimePoint now) const;

  LoginLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::deque<TimePoint>, std::less<>> failures_;
};

}  // namespace kc::server
