#pragma once
// The saved login: "session.json" in the data directory.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace kc {

struct Session {
  std::string server_url;
  std::string access_token;
  std::string refresh_token;
  Json user;

  friend bool operator==(const Session&, const Session&) = default;
};

// The file's exact text: two-space pretty JSON, no line feed after the final brace.
Result<std::string> session_file_text(const Session& session);
// The reading rules of the file: an object with the four members, or an array of four.
std::optional<Session> parse_session_text(std::string_view text);

std::optional<Session> load_session();
Status save_session(const Session& session);
Status delete_session();
Result<Session> session_from_auth_response(std::string_view server_url, const Json& answer);

}  // namespace kc
