#pragma once
// Console primitives used by every screen. All of them block the calling thread.

#include <string>
#include <string_view>
#include <system_error>

namespace kc {

// Clears the console and puts the cursor at the top left. Errors are ignored.
void clear_screen();

// Prints `prompt`, reads one line and returns it without surrounding Unicode white
// space. A read failure, invalid UTF-8 or the end of input give the empty text.
std::string prompt_line(std::string_view prompt);

// Prints `prompt` and reads a line key by key with nothing echoed; returns exactly
// what was typed. Falls back to a visible, trimmed line when raw mode is unavailable.
std::string prompt_hidden(std::string_view prompt);

// Puts the console back on its main screen buffer and out of raw mode.
std::error_code restore_terminal();

// True once standard input has reached its end: every further read returns nothing,
// so screens that would otherwise loop on empty answers stop instead.
bool input_ended();

// Replaces terminal control characters (C0 except line feed and tab, DEL, C1) and
// invalid UTF-8 bytes with U+FFFD, so a text cannot move the cursor, clear the
// screen or retitle the window.
std::string neutralize_controls(std::string_view text);

// The console output of every screen: the text goes through `neutralize_controls`.
void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace kc
