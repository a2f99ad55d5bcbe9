#pragma once
// Reading JSON text that came from outside, with a bound on its nesting.

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kc {

// Copying, writing and comparing a value recurse once per level, so text from
// outside is refused beyond this depth (real records nest a few levels).
inline constexpr int MAX_JSON_DEPTH = 256;

// Parses `text` as one JSON value nested at most `max_depth` levels (checked by
// a scan before the parse, so nothing deeper is ever built). On failure
// returns a discarded value (is_discarded()) and, when `error` is given, sets it
// to the reason.
Json parse_json(std::string_view text, std::string* error = nullptr, int max_depth = MAX_JSON_DEPTH);

// As above, with `callback` also seeing every parse event (nlohmann's callback contract).
Json parse_json(std::string_view text, const Json::parser_callback_t& callback, std::string* error = nullptr,
                int max_depth = MAX_JSON_DEPTH);

}  // namespace kc
