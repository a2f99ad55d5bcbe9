/*
 * Builds the realtime URL from the server's http or https one; the schemes are replaced before the
 * token is appended, unescaped.
 */
#include <string>
#include <string_view>

#include "protocol/paths.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Searching on behind the inserted text keeps a replacement that contains `from` from matching
    // again.
    pos += to.size();
  }
}

}  // namespace

std::string build_ws_url(std::string_view server_url, std::string_view access_token) {
  std::string url(server_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url += protocol::REALTIME_PATH;
  url += '?';
  url += protocol::REALTIME_TOKEN_PARAMETER;
  url += '=';
  url += access_token;
  return url;
}

}  // namespace kc
