#include "platform/console_key_record.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kc::platform {
namespace {

using Kind = KeyEvent::Kind;
namespace key = console_key;

constexpr std::uint32_t AltGr = key::LeftCtrl | key::RightAlt;  // how Windows reports AltGr

// One key event as the console delivers it. On Windows the record goes through a
// real KEY_EVENT_RECORD, as the console layer reads it.
ConsoleKeyRecord record(bool down, std::uint16_t vk, char16_t unit, std::uint32_t state) {
#ifdef _WIN32
  KEY_EVENT_RECORD event{};
  event.bKeyDown = down ? TRUE : FALSE;
  event.wRepeatCount = 1;
  event.wVirtualKeyCode = vk;
  event.uChar.UnicodeChar = static_cast<WCHAR>(unit);
  event.dwControlKeyState = state;
  return console_key_record(event);
#else
  return {down, vk, unit, state};
#endif
}
ConsoleKeyRecord press(std::uint16_t vk, char16_t unit, std::uint32_t state = 0) {
  return record(true, vk, unit, state);
}
ConsoleKeyRecord release(std::uint16_t vk, char16_t unit, std::uint32_t state = 0) {
  return record(false, vk, unit, state);
}

KeyEvent ch(char32_t c) { return {Kind::Char, c}; }
KeyEvent k(Kind kind) { return {kind, 0}; }

std::vector<KeyEvent> map_all(const std::vector<ConsoleKeyRecord>& records) {
  ConsoleKeyMapper mapper;
  std::vector<KeyEvent> out;
  for (const ConsoleKeyRecord& r : records) {
    KeyEvent event = mapper.map(r);
    if (event.kind != Kind::Ignored) out.push_back(event);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<ConsoleKeyRecord> records;
  std::vector<KeyEvent> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConsoleKeyTable : public testing::TestWithParam<Case> {};

TEST_P(ConsoleKeyTable, Maps) { EXPECT_EQ(map_all(GetParam().records), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Keys, ConsoleKeyTable,
    testing::Values(
        Case{"letters_and_shift", {press('A', u'a'), press('A', u'A', key::Shift)}, {ch('a'), ch('A')}},
        Case{"cyrillic", {press('D', u'в'), press(0xBA, u'ж')}, {ch(U'в'), ch(U'ж')}},
        // AltGr+Q is "@" on German and many other layouts: the character, not "q".
        Case{"altgr_q_gives_at", {press('Q', u'@', AltGr)}, {ch('@')}},
        // AltGr+C is "ć" on the Polish layout: typed, the input goes on.
        Case{"altgr_c_is_a_character", {press('C', u'ć', AltGr), press('A', u'a')}, {ch(U'ć'), ch('a')}},
        Case{"altgr_e_gives_euro", {press('E', u'€', AltGr)}, {ch(U'€')}},
        Case{"right_ctrl_with_left_alt_gives_the_character", {press('2', u'@', key::RightCtrl | key::LeftAlt)},
             {ch('@')}},
        // Ctrl alone with a letter types the letter; with C it ends the input.
        Case{"ctrl_v_gives_v", {press('V', 0x16, key::LeftCtrl)}, {ch('v')}},
        Case{"ctrl_shift_v_gives_v", {press('V', 0x16, key::RightCtrl | key::Shift)}, {ch('v')}},
        Case{"ctrl_c_ends", {press('C', 0x03, key::LeftCtrl)}, {k(Kind::CtrlC)}},
        Case{"right_ctrl_c_ends", {press('C', 0x03, key::RightCtrl)}, {k(Kind::CtrlC)}},
        // Ctrl+Alt on a key the layout gives nothing is still no Ctrl+C.
        Case{"ctrl_alt_c_without_a_character_is_c", {press('C', 0, AltGr)}, {ch('c')}},
        Case{"alt_letter_is_the_letter", {press('X', u'x', key::LeftAlt)}, {ch('x')}},
        Case{"editing_keys", {press(key::Back, 0x08), press(key::Return, u'\r'), press(key::Escape, 0x1B)},
             {k(Kind::Backspace), k(Kind::Enter), k(Kind::Escape)}},
        Case{"arrows_function_keys_tab_and_modifiers_are_ignored",
             {press(key::Left, 0), press(key::F1, 0), press(key::Tab, u'\t'), press(0x10, 0, key::Shift),
              press(0x11, 0, key::LeftCtrl), press(key::Menu, 0, key::LeftAlt)},
             {}},
        Case{"releases_are_ignored", {release('A', u'a'), release(key::Return, u'\r')}, {}},
        // Alt plus digits on the numeric pad: the character comes with the release of Alt.
        Case{"alt_numpad_character_on_release", {press(key::Menu, 0, key::LeftAlt), release(key::Menu, u'é')},
             {ch(U'é')}},
        // U+1F600 arrives as two events, one per UTF-16 half.
        Case{"surrogate_pair_is_joined", {press(0, 0xD83D), press(0, 0xDE00)}, {ch(0x1F600)}},
        Case{"lone_low_surrogate_is_dropped", {press(0, 0xDE00), press('A', u'a')}, {ch('a')}},
        Case{"high_surrogate_then_letter_keeps_the_letter", {press(0, 0xD83D), press('A', u'a')}, {ch('a')}}));

#ifdef _WIN32
// The mapping's own constants are the console's.
static_assert(key::RightAlt == RIGHT_ALT_PRESSED && key::LeftAlt == LEFT_ALT_PRESSED &&
              key::RightCtrl == RIGHT_CTRL_PRESSED && key::LeftCtrl == LEFT_CTRL_PRESSED &&
              key::Shift == SHIFT_PRESSED);
static_assert(key::Back == VK_BACK && key::Tab == VK_TAB && key::Return == VK_RETURN && key::Menu == VK_MENU &&
              key::Escape == VK_ESCAPE && key::Left == VK_LEFT && key::F1 == VK_F1);
#endif

}  // namespace
}  // namespace kc::platform
