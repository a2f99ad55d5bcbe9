#pragma once
// What the process can learn about itself: its environment and its executable.
// One implementation per platform.

#include <filesystem>
#include <optional>
#include <string>

namespace kc::platform {

// The variable's value as UTF-8 when it is set and its value is valid Unicode.
std::optional<std::string> environment_variable(const char* name);

// Full path of the running executable, when the platform can tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace kc::platform
