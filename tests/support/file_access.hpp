#pragma once
// Whether a file can be read and written by the current user alone.

#include <filesystem>

namespace kc::test {

// POSIX: mode 0600. Windows: a protected access list with one entry, full access
// for the current user.
bool owner_only(const std::filesystem::path& file);

}  // namespace kc::test
