#include "platform/key_decoder.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kc::platform {
namespace {

using Kind = KeyEvent::Kind;

std::vector<KeyEvent> decode(std::string_view bytes, bool pause_at_end = false) {
  KeyDecoder decoder;
  std::vector<KeyEvent> out;
  for (char c : bytes) decoder.feed(static_cast<unsigned char>(c), out);
  if (pause_at_end) decoder.timeout(out);
  return out;
}

KeyEvent ch(char32_t c) { return {Kind::Char, c}; }
KeyEvent k(Kind kind) { return {kind, 0}; }

struct Case {
  const char* name;
  std::string_view bytes;
  bool pause_at_end;
  std::vector<KeyEvent> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyDecoderTable : public testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTable, Decodes) { EXPECT_EQ(decode(GetParam().bytes, GetParam().pause_at_end), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTable,
    testing::Values(
        Case{"ascii", "ab", false, {ch('a'), ch('b')}},
        Case{"cyrillic", "\xd0\xb6\xd1\x8f", false, {ch(U'ж'), ch(U'я')}},
        Case{"astral", "\xf0\x9f\x98\x80", false, {ch(U'\U0001F600')}},
        Case{"enter_cr", "\r", false, {k(Kind::Enter)}},
        Case{"enter_lf", "\n", false, {k(Kind::Enter)}},
        Case{"backspace", "\x7f\x08", false, {k(Kind::Backspace), k(Kind::Backspace)}},
        Case{"ctrl_c", "\x03", false, {k(Kind::CtrlC)}},
        Case{"ctrl_v_types_v", "\x16", false, {ch('v')}},
        Case{"tab_ignored", "\t", false, {k(Kind::Ignored)}},
        Case{"lone_escape_after_pause", "\x1b", true, {k(Kind::Escape)}},
        Case{"double_escape", "\x1b\x1b", true, {k(Kind::Escape), k(Kind::Escape)}},
        Case{"arrow_up", "\x1b[A", false, {k(Kind::Ignored)}},
        Case{"delete_key", "\x1b[3~", false, {k(Kind::Ignored)}},
        Case{"f1_ss3", "\x1bOP", false, {k(Kind::Ignored)}},
        Case{"f5_with_modifier", "\x1b[15;2~", false, {k(Kind::Ignored)}},
        Case{"alt_letter", "\x1bx", false, {ch('x')}},
        Case{"bracketed_paste_discarded", "\x1b[200~secret\x1b[201~z", false, {k(Kind::Paste), ch('z')}},
        Case{"broken_utf8_dropped", "\xd0" "a", false, {ch('a')}},
        Case{"stray_continuation_dropped", "\x80" "b", false, {ch('b')}},
        Case{"overlong_rejected", "\xc0\xaf", false, {}},
        Case{"surrogate_rejected", "\xed\xa0\x80", false, {}}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace kc::platform
