/*
 * Exchanges a password or a refresh token for a new token pair, and checks access tokens against
 * their stored records. login asks the limiter first, then verifies the password and opens a login
 * in the store; refresh replaces the pair of that login, and authenticate only reads. The plain
 * tokens go to the caller while the store is handed their digests, so later lookups digest the
 * presented token again. The start time of the login travels in the token record and caps every
 * pair issued for it. The limiter works on the monotonic clock, token expiry on the wall clock.
 */
#include "server/auth/auth.hpp"

#include "server/auth/tokens.hpp"

namespace kc::server {

// Compares bytes with plain ASCII ranges, so no locale can widen the set, and a letter outside
// ASCII fails on its first byte.
bool valid_username(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Auth::Auth(Store& store, PasswordHasher& hasher, LoginThrottle& limiter, TokenLifetimes lifetimes, WallClock clock,
           MonotonicClock monotonic)
    : store_(store),
      hasher_(hasher),
      limiter_(limiter),
      lifetimes_(lifetimes),
      clock_(std::move(clock)),
      monotonic_(std::move(monotonic)) {}

// Both expiry times are cut at the end of the login. With the default lifetimes, a login begun at
// 0 ends at 7776000; a refresh at 7775700 would give access until 7776600, so it is cut to 7776000
// and expires_in becomes 300.
TokenPair Auth::issue(IssuedTokens& digests, std::int64_t now, std::int64_t login_started_at) {
  const std::int64_t login_ends = login_started_at + lifetimes_.login.count();
  const std::int64_t access_ends = std::min(now + lifetimes_.access.count(), login_ends);
  // At least one second is reported, even if the access token's end is not after now. The stored
  // expiry is not raised with it.
  TokenPair pair{new_token(), new_token(), std::max<std::int64_t>(1, access_ends - now)};
  digests.access_digest = token_digest(pair.access_token);
  digests.refresh_digest = token_digest(pair.refresh_token);
  digests.access_expires_at = access_ends;
  digests.refresh_expires_at = std::min(now + lifetimes_.refresh.count(), login_ends);
  return pair;
}

bool Auth::login_over(const TokenRecord& record, std::int64_t now) const {
  // The last second is excluded: a login begun at 1000 with a lifetime of 60 is over from 1060 on.
  return record.login_started_at + lifetimes_.login.count() <= now;
}

Result<LoginResult> Auth::login(std::string_view source, std::string_view username, std::string_view password) {
  const auto now = clock_();
  const auto monotonic_now = monotonic_();
  // Asked before the lookup and the slow hash, so a blocked attempt costs neither. It is not
  // recorded as another failure, so trying while blocked does not lengthen the wait.
  if (auto wait = limiter_.blocked_for(source, username, monotonic_now)) {
    Failure f = fail(Fault::Throttled, "too many failed logins");
    f.retry_after_seconds = wait->count();
    return f;
  }
  std::optional<Credentials> found;
  // A malformed name or overlong password skips the lookup but not the verification below, and
  // ends in the same answer as a wrong password.
  if (valid_username(username) && password.size() <= MAX_PASSWORD_BYTES) {
    auto credentials = store_.users().credentials(username);
    if (credentials) {
      found = std::move(*credentials);
    } else if (credentials.error().fault != Fault::NotFound) {
      // Only a fault of the store ends the login here, without counting as a failed guess. An
      // unknown name goes on with found left empty.
      return credentials.error();
    }
  }
  // Called with a null hash when no account was found, so that unknown names take the same path as
  // known ones. The password is cut to bound the hashing work; the length test below still refuses
  // one that was too long.
  bool match = hasher_.verify(found ? &found->password_hash : nullptr, password.substr(0, MAX_PASSWORD_BYTES));
  // A disabled account answers as a wrong password does, after the same work:
  // the answer tells nothing of the account's state.
  if (!found || !match || found->disabled || password.size() > MAX_PASSWORD_BYTES) {
    limiter_.record_failure(source, username, monotonic_now);
    return fail(Fault::Unauthorized, "wrong user name or password");
  }
  limiter_.record_success(source, username);
  IssuedTokens digests;
  const std::int64_t seconds = unix_seconds(now);
  // A new login starts at this very second, so both times are the same.
  TokenPair pair = issue(digests, seconds, seconds);
  auto login = store_.users().open_login(found->user.id, digests, seconds);
  if (!login) {
    // Disabled (or removed) while its password was being checked.
    if (login.error().fault == Fault::NotFound) return fail(Fault::Unauthorized, "wrong user name or password");
    return login.error();
  }
  return LoginResult{found->user, std::move(pair)};
}

Result<TokenPair> Auth::refresh(Records& db, std::string_view refresh_token) {
  if (!well_formed_token(refresh_token)) return fail(Fault::Unauthorized, "unusable refresh token");
  std::string digest = token_digest(refresh_token);
  auto record = db.tokens().find_token(digest, TokenKind::Refresh);
  if (!record) {
    if (record.error().fault == Fault::NotFound) return fail(Fault::Unauthorized, "unknown refresh token");
    return record.error();
  }
  if (!digests_equal(record->digest, digest)) return fail(Fault::Unauthorized, "unknown refresh token");
  if (record->revoked) return fail(Fault::Unauthorized, "the login was revoked");
  const std::int64_t now = unix_seconds(clock_());
  if (record->expires_at <= now) return fail(Fault::Unauthorized, "the refresh token expired");
  if (login_over(*record, now)) return fail(Fault::Unauthorized, "the login reached its lifetime");
  // Tested after revocation and expiry: a used token that comes back once it has expired is merely
  // refused, and the login is not revoked for it.
  if (record->used) {
    // A rotated token came back: someone holds a copy. End the whole login.
    (void)db.users().revoke_login(record->login_id);
    return fail(Fault::Unauthorized, "refresh token reused; the login is revoked");
  }
  IssuedTokens digests;
  // The original start is passed on rather than now, so refreshing cannot stretch a login past its
  // lifetime.
  TokenPair pair = issue(digests, now, record->login_started_at);
  // There are three outcomes: a store fault, false when the token was already exchanged, and true.
  // The new pair leaves this method only on true.
  auto rotated = db.tokens().rotate_refresh(digest, record->login_id, digests);
  if (!rotated) return rotated.error();
  if (!*rotated) {
    // Lost a race with another exchange of the same token: that is reuse as well.
    (void)db.users().revoke_login(record->login_id);
    return fail(Fault::Unauthorized, "refresh token reused; the login is revoked");
  }
  return pair;
}

Result<Principal> Auth::authenticate(Records& db, std::string_view access_token) {
  if (!well_formed_token(access_token)) return fail(Fault::Unauthorized, "unusable access token");
  std::string digest = token_digest(access_token);
  auto record = db.tokens().find_token(digest, TokenKind::Access);
  if (!record) {
    if (record.error().fault == Fault::NotFound) return fail(Fault::Unauthorized, "unknown access token");
    return record.error();
  }
  const std::int64_t now = unix_seconds(clock_());
  // One message covers all these cases, so the caller cannot tell which of them applied.
  if (!digests_equal(record->digest, digest) || record->revoked || record->expires_at <= now ||
      login_over(*record, now)) {
    return fail(Fault::Unauthorized, "access token expired or revoked");
  }
  return Principal{record->user_id, record->login_id};
}

// Asks by login id alone; the expiry of the access token that led to this principal plays no part.
Result<bool> Auth::still_active(const Principal& principal) { return store_.users().login_active(principal.login_id); }

}  // namespace kc::server
