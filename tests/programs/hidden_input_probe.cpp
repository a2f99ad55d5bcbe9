// Reads a hidden line, then a visible one, and prints both as hex so the test
// can check the exact bytes and that the program kept running.
#include <cstdio>
#include <string>

#include "tui/terminal.hpp"

namespace {
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}
}  // namespace

int main() {
  std::string secret = kc::prompt_hidden("пароль: ");
  std::printf("HIDDEN[%s]\n", hex(secret).c_str());
  std::fflush(stdout);
  std::string line = kc::prompt_line("дальше: ");
  std::printf("LINE[%s]\n", hex(line).c_str());
  return 0;
}
