#pragma once
// The console as the screens see it: two output streams, line and hidden input,
// clearing, and whether the input has ended. The process's terminal is one
// implementation; tests use an in-memory one.

#include <string>
#include <string_view>

namespace kc {

class Console {
 public:
  virtual ~Console() = default;

  // Every text a screen shows goes through these two: terminal control
  // characters in it are neutralised first (see neutralize_controls).
  void print_out(std::string_view text);
  void print_err(std::string_view text);

  // Prints `prompt` and reads one line, without surrounding Unicode white space.
  // A read failure, invalid UTF-8 or the end of input give the empty text.
  virtual std::string prompt_line(std::string_view prompt) = 0;
  // Prints `prompt` and reads a line with nothing echoed; exactly what was typed.
  virtual std::string prompt_hidden(std::string_view prompt) = 0;
  // Clears the screen and puts the cursor at the top left.
  virtual void clear_screen() = 0;
  // True once the input has ended: every further read returns nothing.
  virtual bool input_ended() const = 0;

 protected:
  // Receive text that has already been neutralised.
  virtual void write_out(std::string_view safe_text) = 0;
  virtual void write_err(std::string_view safe_text) = 0;
};

// The process's own console.
Console& terminal_console();

}  // namespace kc
