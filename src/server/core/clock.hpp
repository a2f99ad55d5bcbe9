#pragma once
// Time for the server: an injectable wall clock for what is shown or stored for
// people (timestamps, token expiry), an injectable monotonic clock for limits and
// waits, which a step of the system clock must not move (tests move both forward
// instead of sleeping), and RFC 3339 UTC texts for timestamps in answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kc::server {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline MonotonicClock system_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

inline std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// "2026-12-16T05:24:52.123Z": UTC, milliseconds, fixed width so texts sort as times.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);

}  // namespace kc::server
