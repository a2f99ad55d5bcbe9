#pragma once
// The small platform layer under the console screens: code pages, byte output,
// line input, raw mode and key events. One implementation per platform.

#include <string>
#include <string_view>
#include <system_error>

#include "platform/key_event.hpp"

namespace kc::platform {

enum class Stream { Out, Err };

// Switches console input and output to UTF-8 where the platform has code pages.
void use_utf8_console();
// Puts back the code pages and output mode use_utf8_console found, on the way
// out of the process.
void restore_console();

// Lets Ctrl+C reach the background threads instead of the thread that reads the
// console, so a blocking read is never cut short by the signal. Called once the
// worker threads exist.
void route_interrupts_away_from_this_thread();

// Writes the bytes as they are and flushes. False when the write failed.
bool write(Stream stream, std::string_view bytes);

struct LineRead {
  std::string text;    // the line with its line end, when `ok`
  bool ok = false;     // false on a read failure or at end of input
  bool ended = false;  // standard input has ended
};

// Reads one line from standard input, up to and including its line end.
LineRead read_line();

// Raw mode: keys one by one, no echo, no line editing, Ctrl+C as a key.
// Fails when standard input is not an interactive console.
std::error_code enter_raw_mode();
std::error_code leave_raw_mode();

// Blocks until the next key event. Only meaningful in raw mode.
KeyEvent read_key();

// Clears the whole screen and puts the cursor at the top left; errors are ignored.
// Does nothing when standard output is not a terminal.
void clear_screen();

// Leaves an alternate screen buffer a program may have left active, making the
// main screen buffer the visible one again.
std::error_code leave_alternate_screen_buffer();

}  // namespace kc::platform
