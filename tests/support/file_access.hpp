#pragma once
// Whether a file can be read and written by the current user alone.

#include <filesystem>
#include <string>

namespace kc::test {

// POSIX: mode 0600. Windows: full access for the current user and no access for
// any other account but the system's own (LocalSystem reads every file anyway).
// Returns what is wrong, or the empty text.
std::string owner_only_problem(const std::filesystem::path& file);

#ifdef _WIN32
// A security descriptor in SDDL: a protected access list with exactly one entry,
// full access for the current user. Returns what is wrong, or the empty text.
std::string owner_only_descriptor_problem(const std::wstring& sddl);
#endif

}  // namespace kc::test
