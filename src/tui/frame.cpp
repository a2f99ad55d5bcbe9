/*
 * Builds the framed lines by putting fixed borders around padded text. The padding counts
 * characters, not bytes, so Cyrillic text lines up.
 */
#include "tui/frame.hpp"

#include "tui/terminal.hpp"
#include "util/unicode.hpp"

namespace kc {
namespace {

std::string padded(std::string_view text) {
  std::string out(text);
  std::size_t chars = count_chars(text);
  // "Вход" is 4 characters in 8 bytes and gets 23 spaces. The test also keeps the unsigned
  // subtraction from wrapping on longer text.
  if (chars < FRAME_TEXT_WIDTH) out.append(FRAME_TEXT_WIDTH - chars, ' ');
  return out;
}

}  // namespace

std::string chat_frame_line(std::string_view text) { return "|  " + padded(text) + "|"; }
std::string login_frame_line(std::string_view text) { return "|  " + padded(text) + " |"; }
std::string chat_list_frame_line(std::string_view text) { return "|  @" + padded(text) + "|"; }

std::string screen_header() {
  std::string out = "\n";
  out.append(FRAME_BORDER).append("\n");
  out.append(FRAME_BANNER).append("\n");
  out.append(FRAME_BORDER).append("\n");
  return out;
}

}  // namespace kc
