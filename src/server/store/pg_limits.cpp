// Limits several instances share, and notifications too long for NOTIFY, on PostgreSQL.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/store/pg_listener.hpp"
#include "server/store/pg_records.hpp"

namespace kc::server::pg {
namespace {

// Seventeen significant digits bring a double back unchanged when it is parsed, so token counts do
// not drift between takes. The longest such text is 24 characters, within the buffer.
std::string decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void send_notification(Connection& c, std::string_view channel, std::string_view payload) {
  if (payload.size() <= NOTIFY_PAYLOAD_LIMIT) {
    run(c, "SELECT pg_notify($1, $2)", {channel, payload});
    return;
  }
  // Every listener reads a row back within moments of the commit; older rows
  // are of use to nobody.
  run(c, "DELETE FROM notifications WHERE created_at < now() - interval '10 minutes'");
  // The row's number stands in for the payload: seq 42 is notified as @42. PostgreSQL delivers
  // notifications at commit, so with both in one transaction the row is visible by the time a
  // listener looks for it.
  Rows kept = run(c, "INSERT INTO notifications(payload) VALUES($1) RETURNING seq", {payload});
  run(c, "SELECT pg_notify($1, $2)", {channel, std::string(1, NOTIFY_REFERENCE_MARK) + kept.text(0, 0)});
}

// Takes one token if the bucket holds one. An empty optional means it was granted; a number is the
// milliseconds to wait until a whole token has built up. `per_second` must be above zero, as the
// wait is divided by it.
Result<std::optional<std::int64_t>> PgLimits::take_token(std::string_view key, double per_second, double burst,
                                                         std::int64_t now_ms) {
  return in_scope<std::optional<std::int64_t>>(
      scope_, Access::Write, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
        // A new bucket starts full; the row lock makes concurrent takes of one key queue.
        run(c, "INSERT INTO rate_buckets(key, tokens, at) VALUES($1, $2::float8, $3::bigint) ON CONFLICT DO NOTHING",
            {key, decimal(burst), now_ms});
        Rows bucket = run(c, "SELECT tokens, at FROM rate_buckets WHERE key = $1 FOR UPDATE", {key});
        const double stored = std::strtod(bucket.text(0, 0).c_str(), nullptr);
        // A caller whose clock is behind the stored time gains nothing, rather than losing tokens.
        const std::int64_t elapsed_ms = std::max<std::int64_t>(0, now_ms - bucket.number(0, 1));
        // With 0.25 tokens stored, 125 ms gone and 2 per second, this gives 0.5; the wait below is
        // then 0.5 * 1000 / 2 = 250 ms.
        double tokens = std::min(burst, stored + static_cast<double>(elapsed_ms) * per_second / 1000.0);
        std::optional<std::int64_t> wait;
        if (tokens >= 1.0) {
          tokens -= 1.0;
        } else {
          wait = static_cast<std::int64_t>(std::ceil((1.0 - tokens) * 1000.0 / per_second));
        }
        // Written after a refusal too, with the refill so far. The time never moves back, or the
        // same stretch would be credited twice.
        run(c, "UPDATE rate_buckets SET tokens = $2::float8, at = $3::bigint WHERE key = $1",
            {key, decimal(tokens), std::max(now_ms, bucket.number(0, 1))});
        return wait;
      });
}

Status PgLimits::add_failure(std::string_view key, std::int64_t now_ms, std::int64_t forget_ms) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // `forget_ms` is a point in time like `now_ms`, not a duration, and failures of all keys up to
    // it go.
    run(c, "DELETE FROM login_failures WHERE at <= $1::bigint", {forget_ms});
    run(c, "INSERT INTO login_failures(key, at) VALUES($1, $2::bigint)", {Param::bytes(key), now_ms});
    return Status{};
  });
}

Result<std::optional<std::int64_t>> PgLimits::nth_newest_failure(std::string_view key, int nth,
                                                                 std::int64_t after_ms) {
  return in_scope<std::optional<std::int64_t>>(
      scope_, Access::Lookup, [&](Connection& c) -> Result<std::optional<std::int64_t>> {
        // With failures at 100, 200 and 300 and `after_ms` 100, the second newest is 200 and a
        // third does not exist. An `nth` below 1 counts as 1.
        Rows rows = run(c,
                        "SELECT at FROM login_failures WHERE key = $1 AND at > $2::bigint "
                        "ORDER BY at DESC OFFSET $3::bigint LIMIT 1",
                        {Param::bytes(key), after_ms, std::max(0, nth - 1)});
        // Fewer than `nth` failures is an ordinary answer, not an error.
        if (rows.empty()) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(rows.number(0, 0));
      });
}

Status PgLimits::forget_failures(std::string_view key) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // Keys are stored as bytes, so the lookup must encode the key just as `add_failure` did.
    run(c, "DELETE FROM login_failures WHERE key = $1", {Param::bytes(key)});
    return Status{};
  });
}

}  // namespace kc::server::pg
