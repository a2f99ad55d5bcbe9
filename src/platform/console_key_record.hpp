#pragma once
// What a Windows console key event means to the hidden-input reader. Kept free of
// <windows.h>, so the mapping is tested on every platform; the Windows console
// layer feeds it its KEY_EVENT_RECORDs.

#include <cstdint>

#include "platform/key_event.hpp"

namespace kc::platform {

// The fields of a KEY_EVENT_RECORD that decide what a key means.
struct ConsoleKeyRecord {
  bool key_down = false;
  std::uint16_t virtual_key = 0;    // wVirtualKeyCode
  char16_t unit = 0;                // uChar.UnicodeChar: one UTF-16 code unit, 0 for none
  std::uint32_t control_state = 0;  // dwControlKeyState
};

// The Windows values of the modifier flags and keys the mapping looks at (wincon.h, winuser.h).
namespace console_key {
inline constexpr std::uint32_t RightAlt = 0x0001;
inline constexpr std::uint32_t LeftAlt = 0x0002;
inline constexpr std::uint32_t RightCtrl = 0x0004;
inline constexpr std::uint32_t LeftCtrl = 0x0008;
inline constexpr std::uint32_t Shift = 0x0010;
inline constexpr std::uint16_t Back = 0x08;
inline constexpr std::uint16_t Tab = 0x09;
inline constexpr std::uint16_t Return = 0x0D;
inline constexpr std::uint16_t Menu = 0x12;  // Alt
inline constexpr std::uint16_t Escape = 0x1B;
inline constexpr std::uint16_t Left = 0x25;
inline constexpr std::uint16_t F1 = 0x70;
}  // namespace console_key

// Reads the fields out of a Windows KEY_EVENT_RECORD (a template, so that this
// header needs no <windows.h>).
template <class KeyEventRecord>
ConsoleKeyRecord console_key_record(const KeyEventRecord& event) {
  return {event.bKeyDown != 0, static_cast<std::uint16_t>(event.wVirtualKeyCode),
          static_cast<char16_t>(event.uChar.UnicodeChar), static_cast<std::uint32_t>(event.dwControlKeyState)};
}

// Turns key events into key presses. Holds the first half of a surrogate pair
// until the second arrives, so one mapper serves one input stream.
class ConsoleKeyMapper {
 public:
  // Ignored for releases, keys without a character (arrows, function keys) and
  // the first half of a surrogate pair.
  KeyEvent map(const ConsoleKeyRecord& record);

 private:
  KeyEvent character(char16_t unit);

  char16_t high_surrogate_ = 0;
};

}  // namespace kc::platform
