#pragma once
// Text from outside on its way into the log: control characters (C0, DEL and
// C1, raw or UTF-8 encoded) and bytes that are not UTF-8 become "?", so that a
// log line cannot move a terminal's cursor, fake a second line or hide text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kc::server {

// `text` made safe for a log line, cut to `max_chars` characters ("…" marks a cut).
std::string log_text(std::string_view text, std::size_t max_chars = 200);

}  // namespace kc::server
