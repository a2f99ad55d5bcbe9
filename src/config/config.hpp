#pragma once
// The environment settings: the server base URL, the data directory and extra
// TLS trust anchors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace kc {

// Built-in production server: plain HTTP, scheme and host only (a build setting).
inline constexpr std::string_view DEFAULT_SERVER_URL = KC_DEFAULT_SERVER_URL;

// The saved session's URL exactly as stored when given; otherwise
// MESSENGER_SERVER_URL when set, valid Unicode and not empty; otherwise
// DEFAULT_SERVER_URL; the last two without trailing slashes.
std::string resolve_server_url(const std::optional<std::string>& saved);

// Extra trust anchors for TLS servers, added to the built-in roots: the PEM
// text of the file MESSENGER_CA_FILE names, read once per process. Empty when
// it is unset or the file cannot be read, so that nothing changes then.
const std::string& extra_trust_anchors_pem();

// The data directory, computed on the first call and fixed for the process.
const std::filesystem::path& data_dir();

// data_dir() joined with "session.json".
std::filesystem::path session_path();

}  // namespace kc
