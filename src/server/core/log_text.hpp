#pragma once
// Text from outside on its way into the log: control characters (C0, DEL and
// C1, raw or UTF-8 encoded) and bytes that are not UTF-8 become "?", so that a
// log line cannot move a terminal's cursor, fake a second line or hide text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kc::server {

enum class LogFormat { Text, Json };

// One log line without its line break: `text` after the time, or, in JSON, an
// object with "time" and "message". `text` must already be safe (see below).
std::string log_line(LogFormat format, std::string_view time, std::string_view text);

// `text` made safe for a log line, cut to `max_chars` characters ("…" marks a cut).
std::string log_text(std::string_view text, std::size_t max_chars = 200);

}  // namespace kc::server
