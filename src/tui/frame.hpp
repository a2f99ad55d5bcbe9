#pragma once
// The fixed text frame that opens the login screen, the chat list and the chat screen.

#include <string>
#include <string_view>

namespace kc {

inline constexpr std::string_view FRAME_BORDER = "+-----------------------------+";
inline constexpr std::string_view FRAME_BANNER = "|  KALUMBAtiro console        |";
inline constexpr std::string_view LOGIN_TITLE_LINE = "|  Вход                       |";
inline constexpr std::string_view CHAT_LIST_TITLE_LINE = "|  Чаты                       |";

// Width, in characters, to which a frame line's text is padded (never cut).
inline constexpr std::size_t FRAME_TEXT_WIDTH = 27;

// "|  " + text padded to 27 + "|"
std::string chat_frame_line(std::string_view text);
// "|  " + text padded to 27 + " |"
std::string login_frame_line(std::string_view text);
// "|  @" + text padded to 27 + "|"
std::string chat_list_frame_line(std::string_view text);

// The four lines that open every framed screen: an empty line, border, banner, border.
std::string screen_header();

}  // namespace kc
