/*
 * Formats a time point as UTC text by splitting it into whole seconds and milliseconds.
 */
#include "server/core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace kc::server {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(millis / 1000);
  long frac = static_cast<long>(millis % 1000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ms gives 0 and -1,
  // which becomes second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --seconds;
  }
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, frac);
  return text;
}

}  // namespace kc::server
