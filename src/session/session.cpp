/*
 * Ties the session file functions to session_path() and turns a login answer into a saved session.
 */
#include "session/session.hpp"

#include "config/config.hpp"
#include "protocol/records.hpp"
#include "session/session_file.hpp"

namespace kc {

std::optional<Session> load_session() { return load_session_file(session_path()); }

Status save_session(const Session& session) { return save_session_file(session_path(), session); }

Status delete_session() { return delete_session_file(session_path()); }

// Tokens and user must both be present, but a token without text becomes an empty string.
Result<Session> session_from_auth_response(std::string_view server_url, const Json& answer) {
  protocol::AuthAnswer read = protocol::read_auth_answer(answer);
  if (!read.tokens) return ApiError::other("нет tokens в ответе");
  if (!read.user) return ApiError::other("нет user в ответе");
  Session session{trim_trailing_slashes(server_url), read.tokens->access_token.text_or_empty(),
                  read.tokens->refresh_token.text_or_empty(), std::move(*read.user)};
  // Saved before it is returned, so a failed write gives the caller an error and no session.
  if (Status saved = save_session(session); !saved) return std::move(saved).error();
  return session;
}

}  // namespace kc
