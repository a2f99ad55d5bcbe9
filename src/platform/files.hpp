#pragma once
// Whole-file replacement for files that hold secrets.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kc::platform {

// Writes `bytes` to a new file beside `path` that only the current user can read
// and write, flushes it to disk and renames it over `path`. Either the old file or
// the complete new one is there afterwards, whatever happens in between.
std::error_code replace_file_privately(const std::filesystem::path& path, std::string_view bytes);

#ifdef _WIN32
// The security descriptor (SDDL) replace_file_privately gives the new file: a
// protected access list with one entry, full access for the current user.
std::wstring owner_only_descriptor(std::error_code& ec);
#endif

}  // namespace kc::platform
