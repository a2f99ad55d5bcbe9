// POSIX process facts: environment bytes must be UTF-8; the executable is found
// through /proc.

#include <cstdlib>

#include "platform/process.hpp"
#include "util/unicode.hpp"

namespace kc::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kc::platform
