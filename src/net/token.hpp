#pragma once
// Whether an access token can be sent as it stands. The two ways a token
// travels have their own rules, kept side by side so they are read together:
// - HTTP: the whole value of the Authorization header ("Bearer " + token). Beast
//   writes header values as they stand, so a control character (CR LF above all)
//   would split the header; anything else goes.
// - Realtime: the token is appended to the WebSocket URL's query unescaped, so it
//   must be non-empty and free of white space and control characters, which
//   would end or break the request line.

#include <string_view>

namespace kc::net {

bool token_fits_http_header(std::string_view token);
bool token_fits_realtime_url(std::string_view token);

}  // namespace kc::net
