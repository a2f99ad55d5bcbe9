#include "platform/console_key_record.hpp"

namespace kc::platform {
namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_control(char16_t unit) { return unit < 0x20 || unit == 0x7F; }

}  // namespace

KeyEvent ConsoleKeyMapper::character(char16_t unit) {
  using Kind = KeyEvent::Kind;
  if (is_high_surrogate(unit)) {
    high_surrogate_ = unit;
    return {Kind::Ignored, 0};
  }
  const char16_t high = high_surrogate_;
  high_surrogate_ = 0;
  if (is_low_surrogate(unit)) {
    if (high == 0) return {Kind::Ignored, 0};  // half a pair is no character
    return {Kind::Char, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00)};
  }
  return {Kind::Char, static_cast<char32_t>(unit)};
}

KeyEvent ConsoleKeyMapper::map(const ConsoleKeyRecord& record) {
  using Kind = KeyEvent::Kind;
  namespace key = console_key;
  const std::uint16_t vk = record.virtual_key;
  const char16_t unit = record.unit;

  if (!record.key_down) {
    // A character typed as Alt plus digits on the numeric pad comes with the release of Alt.
    if (vk == key::Menu && unit != 0 && !is_control(unit)) return character(unit);
    return {Kind::Ignored, 0};
  }

  const bool ctrl = (record.control_state & (key::LeftCtrl | key::RightCtrl)) != 0;
  const bool alt = (record.control_state & (key::LeftAlt | key::RightAlt)) != 0;
  const bool letter = vk >= 'A' && vk <= 'Z';

  // AltGr arrives as Ctrl and Alt held together. When the layout gives the key a
  // character that way ("@" for AltGr+Q on many layouts, "ć" for AltGr+C on the
  // Polish one), the character is typed, whatever the key.
  if (ctrl && alt && unit != 0 && !is_control(unit)) return character(unit);

  // Ctrl alone with C ends the input; it comes before every other key test.
  if (ctrl && !alt && vk == 'C') return {Kind::CtrlC, 0};

  if (vk == key::Back) return {Kind::Backspace, 0};
  if (vk == key::Return) return {Kind::Enter, 0};
  if (vk == key::Escape) return {Kind::Escape, 0};

  // Ctrl with a letter carries a control code; the letter itself is typed.
  if (ctrl && letter) return {Kind::Char, static_cast<char32_t>(U'a' + (vk - 'A'))};

  // Arrows and function keys carry no character; Tab and other control codes are not typed.
  if (unit == 0 || is_control(unit)) return {Kind::Ignored, 0};
  return character(unit);
}

}  // namespace kc::platform
