#pragma once
// Failed logins counted in the database that several instances share, with the
// rules of LoginLimiter: an attacker spread over N instances gets no more tries
// than against one. Time is the wall clock's, since instances on several
// machines share no monotonic clock; their clocks must agree (NTP), and a skew
// between them moves the window by as much.

#include "server/auth/login_limiter.hpp"
#include "server/core/clock.hpp"
#include "server/store/store.hpp"

namespace kc::server {

class SharedLoginLimiter final : public LoginThrottle {
 public:
  SharedLoginLimiter(LoginLimits limits, SharedLimits& shared, WallClock clock);

  // A database that does not answer blocks nobody here: the password check
  // that follows needs it too, and fails.
  std::optional<std::chrono::seconds> blocked_for(std::string_view source, std::string_view username,
                                                  TimePoint now) override;
  void record_failure(std::string_view source, std::string_view username, TimePoint now) override;
  void record_success(std::string_view source, std::string_view username) override;

 private:
  std::optional<std::chrono::seconds> wait_of(const std::string& key, int max_failures, std::int64_t now_ms);
  std::int64_t now_ms() const;

  LoginLimits limits_;
  SharedLimits& shared_;
  WallClock clock_;
};

}  // namespace kc::server
