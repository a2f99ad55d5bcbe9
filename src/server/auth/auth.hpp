#pragma once
// Logins, token pairs, refresh rotation with reuse detection and the check of
// access tokens. Every token is looked up by its digest and confirmed with a
// constant-time comparison.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/auth/login_limiter.hpp"
#include "server/auth/passwords.hpp"
#include "server/core/clock.hpp"
#include "server/core/result.hpp"
#include "server/store/store.hpp"

namespace kc::server {

struct TokenLifetimes {
  std::chrono::seconds access{900};
  std::chrono::seconds refresh{30 * 24 * 3600};
  // A login ends this long after its password check, however often it refreshes.
  std::chrono::seconds login{90 * 24 * 3600};
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds the access token lives
};

struct LoginResult {
  User user;
  TokenPair tokens;
};

// Who an access token speaks for.
struct Principal {
  std::string user_id;
  std::int64_t login_id = 0;
};

// User names: 1 to 64 characters from A-Z a-z 0-9 _ . -
bool valid_username(std::string_view name);

class Auth {
 public:
  Auth(Store& store, PasswordHasher& hasher, LoginThrottle& limiter, TokenLifetimes lifetimes, WallClock clock,
       MonotonicClock monotonic = system_monotonic_clock());

  // Unauthorized for a wrong name or password alike; Throttled after too many
  // failures from `source` (the client's address).
  Result<LoginResult> login(std::string_view source, std::string_view username, std::string_view password);
  // Both tokens new; the presented one stops working. Presenting a token that was
  // already exchanged revokes the whole login. Reads and writes go through `db`:
  // the store, or the transaction the caller runs it in.
  Result<TokenPair> refresh(Records& db, std::string_view refresh_token);
  Result<Principal> authenticate(Records& db, std::string_view access_token);
  Result<Principal> authenticate(std::string_view access_token) { return authenticate(store_, access_token); }
  // False once the login was revoked (a new password, or refresh token reuse).
  Result<bool> still_active(const Principal& principal);

 private:
  // A pair for a login that began at `login_started_at`; neither token outlives it.
  TokenPair issue(IssuedTokens& digests, std::int64_t now, std::int64_t login_started_at);
  bool login_over(const TokenRecord& record, std::int64_t now) const;

  Store& store_;
  PasswordHasher& hasher_;
  LoginThrottle& limiter_;
  TokenLifetimes lifetimes_;
  WallClock clock_;
  MonotonicClock monotonic_;
};

}  // namespace kc::server
