/*
 * Checks prompts and screen clearing from outside, by running small probe programs and reading
 * what they print, because that behaviour depends on whether the program is attached to a
 * terminal. Cases that need one use a pseudo-terminal and send raw key bytes; the others use pipes
 * or redirection. The prompt probes print the text they read as hex between brackets, so spaces
 * and broken bytes are visible in a comparison. Control filtering and frame padding need no
 * terminal and are called directly.
 */
#include "tui/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "support/pty.hpp"
#include "tui/frame.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::ProcessOptions;
using test::PtyProcess;

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  // Reading the bytes as unsigned keeps each at two digits; a negative char would be widened, and
  // 0xd0 would print as ffffffd0.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Types `keys` at the hidden prompt and returns what the program read, or why not.
std::string hidden_input(std::string_view keys, std::string* screen = nullptr) {
  PtyProcess probe(ProcessOptions{{test::test_program("hidden_input_probe")}, {}, {}, false});
  // Keys are sent only after the prompt has appeared, since earlier ones could be echoed before
  // hidden input begins. The failure texts returned here are not hex, so they cannot be mistaken
  // for typed input.
  if (!probe.wait_for("пароль: ")) return "no prompt";
  probe.send(keys);
  if (!probe.wait_for("HIDDEN[")) return "no result: " + probe.output();
  if (!probe.wait_for("]")) return "unterminated";
  // The program goes on to a visible prompt: it was not ended by the keys.
  if (!probe.wait_for("дальше: ")) return "program ended early";
  // The second prompt has to be answered, or the probe would keep waiting and the exit check would
  // fail.
  probe.send("ok\r");
  if (probe.wait_exit(10s) != 0) return "bad exit";
  std::string out = probe.output();
  if (screen) *screen = out;
  // 7 is the length of "HIDDEN[", so the result starts just after the bracket and runs to the next
  // "]". Hex digits cannot contain one.
  auto start = out.find("HIDDEN[") + 7;
  return out.substr(start, out.find(']', start) - start);
}

// A terminal gets the clearing sequences; redirected output gets the text alone.
TEST(ClearScreenTest, ControlBytesGoOnlyToATerminal) {
  PtyProcess probe(ProcessOptions{{test::test_program("clear_probe")}, {}, {}, false});
  ASSERT_EQ(probe.wait_exit(10s), 0);
  // The terminal turns the line break into \r\n. The sequences after it clear the screen and move
  // the cursor to the top left corner.
  EXPECT_NE(probe.output().find("before\r\n\x1b[2J\x1b[1;1Hafter"), std::string::npos) << probe.output();

  // The process id in the name keeps test runs going on at the same time from sharing the file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("clear_probe_" + std::to_string(::getpid()) + ".out");
  const std::string command = test::test_program("clear_probe") + " </dev/null >" + file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::stringstream written;
  // The stream is a temporary and closes at the end of this statement, before the file is removed.
  written << std::ifstream(file, std::ios::binary).rdbuf();
  std::filesystem::remove(file);
  EXPECT_EQ(written.str(), "before\nafter\n");
}

TEST(PromptHiddenTest, BackspaceRemovesWholeCyrillicLetters) {
  std::string screen;
  // Each letter is two bytes, and each Backspace must take both: six letters less two leave
  // "прив", eight bytes or sixteen hex digits.
  EXPECT_EQ(hidden_input("привет\x7f\x7f\r", &screen), hex("прив"));
  // Nothing typed is echoed; the prompt is followed by the line break alone.
  EXPECT_EQ(screen.find("прив"), std::string::npos);
  EXPECT_NE(screen.find("пароль: \r\nHIDDEN["), std::string::npos) << screen;
}

// hidden_input() also waits for the probe's next prompt, so these rows show that Ctrl+C and Esc
// end the input but not the program.
TEST(PromptHiddenTest, KeysThatEndTheInput) {
  EXPECT_EQ(hidden_input("ab\x03"), hex("ab")) << "Ctrl+C ends the input and the program goes on";
  EXPECT_EQ(hidden_input("ab\x1b"), hex("ab")) << "Esc keeps what was typed";
  EXPECT_EQ(hidden_input("\r"), "");
}

// Arrow and function keys begin with the same byte as Esc, which alone would end the input. The
// "b" typed after the arrow arrives, so the sequence was taken as one key.
TEST(PromptHiddenTest, OtherKeys) {
  EXPECT_EQ(hidden_input("a\x1b[Ab\x1b[3~\x1bOP\r"), hex("ab")) << "arrows, Delete and F1 add nothing";
  EXPECT_EQ(hidden_input("x\x16\r"), hex("xv")) << "Ctrl+V types v";
  EXPECT_EQ(hidden_input("  a b  \r"), hex("  a b  ")) << "spaces are kept";
  EXPECT_EQ(hidden_input("\x7f\x7fz\r"), hex("z")) << "Backspace on an empty buffer";
  EXPECT_EQ(hidden_input("a\x1b[200~pasted\x1b[201~\r"), hex("a")) << "a paste event adds nothing";
}

TEST(PromptHiddenTest, FallsBackToVisibleTrimmedLineWithoutTerminal) {
  // The second line must still be there for the next prompt, so reading the first may not lose
  // what follows it.
  auto result = test::run_process({{test::test_program("hidden_input_probe")}}, "  secret \nnext\n");
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("HIDDEN[" + hex("secret") + "]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("LINE[" + hex("next") + "]"), std::string::npos) << result.out;
}

TEST(PromptLineTest, TrimsUnicodeWhiteSpaceAndReportsEndOfInput) {
  // The second line is wrapped in U+00A0 and U+3000, which are trimmed like ordinary spaces, while
  // the space inside it stays.
  std::string input = "  abc \r\n\xc2\xa0x y\xe3\x80\x80\n\xe2\x80\x8bz\n\xff\xfe\nlast";
  auto result = test::run_process({{test::test_program("line_probe")}}, input);
  ASSERT_EQ(result.exit_code, 0);
  std::string expected = ">[" + hex("abc") + "]\n" +
                         ">[" + hex("x y") + "]\n" +
                         // U+200B is not white space, so it stays.
                         ">[" + hex("\xe2\x80\x8bz") + "]\n" +
                         // Invalid UTF-8 counts as a failed read: empty text.
                         ">[]\n" +
                         // A last line without a line end is still a line.
                         ">[" + hex("last") + "] END\n";
  EXPECT_EQ(result.out, expected);
}

// The prompt is still printed once, and END tells this empty text from an empty line.
TEST(PromptLineTest, EmptyTextAtEndOfInput) {
  auto result = test::run_process({{test::test_program("line_probe")}}, "");
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, ">[] END\n");
}

// Line feed and tab pass through, but carriage return does not. Each control character or invalid
// byte becomes one replacement character, and the printable rest of an escape sequence is left as
// text.
TEST(NeutralizeControlsTest, ReplacesControlsAndKeepsText) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(neutralize_controls("привет\nмир\tok"), "привет\nмир\tok");
  EXPECT_EQ(neutralize_controls("a\x1b[2Jb"), "a" + r + "[2Jb");
  EXPECT_EQ(neutralize_controls("x\ry"), "x" + r + "y");
  EXPECT_EQ(neutralize_controls("\x1b]0;title\x07"), r + "]0;title" + r);
  // The literal is split because a hex escape would otherwise take in the digits 31 too. The two
  // bytes form the single character U+009B, so one replacement is expected.
  EXPECT_EQ(neutralize_controls("c1\xc2\x9b" "31m"), "c1" + r + "31m");
  EXPECT_EQ(neutralize_controls("del\x7f"), "del" + r);
  EXPECT_EQ(neutralize_controls("nbsp\xc2\xa0ok"), "nbsp\xc2\xa0ok");
  EXPECT_EQ(neutralize_controls("bad\x9b"), "bad" + r);
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(neutralize_controls(std::string("nul\0", 4)), "nul" + r);
}

struct FrameCase {
  std::string text;
  std::string chat;
  std::string login;
  std::string chat_list;
};

// Text is padded to 27 characters, not bytes: "чат" is six bytes but gets 24 spaces. The login
// line adds one more space after the padding, and the chat list puts "@" before the text. Thirty
// characters exceed the field, so the right border moves out and nothing is cut.
TEST(FrameTest, PaddedLinesCountCharactersAndNeverCut) {
  const std::string t27(27, 'x');
  const std::string t30(30, 'y');
  const std::vector<FrameCase> cases = {
      {"чат", "|  чат                        |", "|  чат                         |", "|  @чат                        |"},
      {"alice", "|  alice                      |", "|  alice                       |", "|  @alice                      |"},
      {t27, "|  " + t27 + "|", "|  " + t27 + " |", "|  @" + t27 + "|"},
      {t30, "|  " + t30 + "|", "|  " + t30 + " |", "|  @" + t30 + "|"},
      {"", "|                             |", "|                              |", "|  @                           |"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_frame_line(c.text), c.chat) << c.text;
    EXPECT_EQ(login_frame_line(c.text), c.login) << c.text;
    EXPECT_EQ(chat_list_frame_line(c.text), c.chat_list) << c.text;
  }
  EXPECT_EQ(screen_header(),
            "\n+-----------------------------+\n|  KALUMBAtiro console        |\n+-----------------------------+\n");
}

}  // namespace
}  // namespace kc
