// Reads lines with prompt_line until the input ends and prints each as hex.
#include <cstdio>
#include <string>

#include "tui/terminal.hpp"

int main() {
  for (int i = 0; i < 100; ++i) {
    std::string line = kc::prompt_line(">");
    std::printf("[");
    for (unsigned char c : line) std::printf("%02x", c);
    std::printf("]%s\n", kc::input_ended() ? " END" : "");
    std::fflush(stdout);
    if (kc::input_ended()) break;
  }
  return 0;
}
