/*
 * Binds the Console interface to the process's terminal by forwarding each operation to a free
 * function or to platform::write. Text passes through neutralize_controls in print_out and
 * print_err before it reaches the virtual hooks, so the TerminalConsole hooks write it unchanged.
 */
#include "tui/console.hpp"

#include "platform/console.hpp"
#include "tui/terminal.hpp"

namespace kc {
namespace {

class TerminalConsole final : public Console {
 public:
  // The kc:: prefix is needed: an unqualified call would find this member first and recurse
  // without end.
  std::string prompt_line(std::string_view prompt) override { return kc::prompt_line(prompt); }
  std::string prompt_hidden(std::string_view prompt) override { return kc::prompt_hidden(prompt); }
  void clear_screen() override { kc::clear_screen(); }
  bool input_ended() const override { return kc::input_ended(); }

 protected:
  void write_out(std::string_view safe_text) override { platform::write(platform::Stream::Out, safe_text); }
  void write_err(std::string_view safe_text) override { platform::write(platform::Stream::Err, safe_text); }
};

}  // namespace

void Console::print_out(std::string_view text) { write_out(neutralize_controls(text)); }
void Console::print_err(std::string_view text) { write_err(neutralize_controls(text)); }

Console& terminal_console() {
  static TerminalConsole console;
  return console;
}

}  // namespace kc
