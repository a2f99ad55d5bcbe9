#pragma once
// Reading whole files in tests and benchmarks.

#include <filesystem>
#include <string>

namespace kc::support {

// The file's bytes as they are; empty when it is missing or unreadable.
std::string read_file(const std::filesystem::path& path);

}  // namespace kc::support
