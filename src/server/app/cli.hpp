#pragma once
// The command line of kalumbatiro-server: serve, the operator's commands
// (admin_commands.hpp), seed-demo, migrate and version. Exit codes: 0 success,
// 2 usage error, 1 other failure.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace kc::server {

using Environment = std::function<std::optional<std::string>(const std::string&)>;

// $KALUMBATIRO_SERVER_DATA, else $XDG_DATA_HOME/kalumbatiro-server, else
// ~/.local/share/kalumbatiro-server; none without HOME (the command refuses).
std::optional<std::filesystem::path> default_data_dir(const Environment& env);

int run_command_line(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err,
                     const Environment& env);

}  // namespace kc::server
