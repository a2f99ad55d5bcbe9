#include "session/session.hpp"

#include "config/config.hpp"
#include "session/session_file.hpp"

namespace kc {

std::optional<Session> load_session() { return load_session_file(session_path()); }

Status save_session(const Session& session) { return save_session_file(session_path(), session); }

Status delete_session() { return delete_session_file(session_path()); }

Result<Session> session_from_auth_response(std::string_view server_url, const Json& answer) {
  const Json* tokens = json_member(answer, "tokens");
  if (tokens == nullptr) return ApiError::other("нет tokens в ответе");
  const Json* user = json_member(answer, "user");
  if (user == nullptr) return ApiError::other("нет user в ответе");
  Session session{trim_trailing_slashes(server_url), json_string_or_empty(*tokens, "access_token"),
                  json_string_or_empty(*tokens, "refresh_token"), *user};
  if (Status saved = save_session(session); !saved) return std::move(saved).error();
  return session;
}

}  // namespace kc
