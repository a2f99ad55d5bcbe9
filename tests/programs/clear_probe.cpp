// Clears the screen between two lines, for checking what reaches standard output.
#include "tui/terminal.hpp"

int main() {
  kc::print_out("before\n");
  kc::clear_screen();
  kc::print_out("after\n");
  return 0;
}
