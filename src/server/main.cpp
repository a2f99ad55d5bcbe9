// kalumbatiro-server: the messaging server. Everything lives in the libraries;
// this only hands over the process's streams and environment.
#include <cstdlib>
#include <iostream>

#include "server/app/cli.hpp"

int main(int argc, char** argv) {
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return kc::server::run_command_line(argc, argv, std::cin, std::cout, std::cerr, env);
}
