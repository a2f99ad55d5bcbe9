#pragma once
// The session store on an explicit file path; the public operations use
// session_path(). Kept apart so tests can work on files of their own.

#include <filesystem>
#include <optional>

#include "util/error.hpp"
#include "session/session.hpp"

namespace kc {

std::optional<Session> load_session_file(const std::filesystem::path& file);
Status save_session_file(const std::filesystem::path& file, const Session& session);
Status delete_session_file(const std::filesystem::path& file);

}  // namespace kc
