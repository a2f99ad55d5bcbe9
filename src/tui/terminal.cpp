/*
 * Reads prompts and writes text for the screens on top of the platform console. Output is filtered
 * by neutralize_controls on its way to platform::write, prompts included. Both ways of reading
 * record the end of input in one shared flag, which nothing here resets, so a loop of prompts can
 * test input_ended() after an empty answer.
 */
#include "tui/terminal.hpp"

#include <atomic>

#include "platform/console.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

std::atomic<bool> g_input_ended{false};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Returns the byte length of the valid sequence starting at `pos`, or 0 for a stray continuation
// byte, a sequence cut off by the end of the text, or a malformed one. `pos` must be inside the
// text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  return is_valid_utf8(text.substr(pos, length)) ? length : 0;
}

}  // namespace

void clear_screen() { platform::clear_screen(); }

std::string prompt_line(std::string_view prompt) {
  print_out(prompt);
  platform::LineRead line = platform::read_line();
  // Recorded before the `ok` test, so a read that both ends the input and fails still sets the
  // flag.
  if (line.ended) g_input_ended.store(true);
  if (!line.ok) return {};
  return trim_unicode(line.text);
}

std::string prompt_hidden(std::string_view prompt) {
  // Raw mode first, so keys typed as soon as the prompt shows are never echoed
  // or taken by the line discipline.
  const bool raw = !platform::enter_raw_mode();
  print_out(prompt);
  // The prompt is already on the screen, so the fallback passes an empty one to avoid showing it
  // twice.
  if (!raw) return prompt_line("");
  using Kind = platform::KeyEvent::Kind;
  std::string typed;
  for (bool done = false; !done;) {
    platform::KeyEvent key = platform::read_key();
    switch (key.kind) {
      case Kind::ReadError:
        // A failed key read counts as the end of input; otherwise a caller that repeats the prompt
        // on an empty answer could loop forever.
        g_input_ended.store(true);
        done = true;
        break;
      case Kind::CtrlC:
      case Kind::Enter:
      case Kind::Escape:
        // Enter, Escape and Ctrl+C all end the line alike, and the caller gets whatever was typed
        // up to then.
        done = true;
        break;
      case Kind::Backspace:
        pop_last_char(typed);
        break;
      case Kind::Char:
        append_utf8(typed, key.ch);
        break;
      case Kind::Paste:
      case Kind::Ignored:
        break;
    }
  }
  (void)platform::leave_raw_mode();
  // The key that ended the line was not echoed, so the cursor is still on the prompt's line.
  print_out("\n");
  return typed;
}

std::error_code restore_terminal() {
  if (std::error_code ec = platform::leave_alternate_screen_buffer()) return ec;
  return platform::leave_raw_mode();
}

bool input_ended() { return g_input_ended.load(); }

std::string neutralize_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      bool control = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
      if (control) {
        out += kReplacement;
      } else {
        out += static_cast<char>(byte);
      }
      ++pos;
      continue;
    }
    std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two U+FFFD and then "A".
      ++pos;
    } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0) {
      out += kReplacement;  // C1 control, U+0080 to U+009F
      pos += 2;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return out;
}

void print_out(std::string_view text) { platform::write(platform::Stream::Out, neutralize_controls(text)); }
void print_err(std::string_view text) { platform::write(platform::Stream::Err, neutralize_controls(text)); }

}  // namespace kc
