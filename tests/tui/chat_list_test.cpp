/*
 * Checks the chat list step by step: the title and preview taken from a JSON item, the rendered
 * screen, the reading of the user's answer, and finally the whole exchange in a separate probe
 * process. Tables drive most of the checks, with a trace per row so that a failure names its case.
 * Screens are compared as complete text, so spacing and line breaks count. The last test builds
 * its expected screen with the same functions that the earlier tests check against literals.
 */
#include "tui/chat_list.hpp"

#include <gtest/gtest.h>

#include "messages/message_text.hpp"
#include "support/pty.hpp"
#include "tui/terminal.hpp"

namespace kc {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

// Keeps the input order, on which the row numbers in the screen tests depend.
std::vector<protocol::ChatItem> read_items(const std::vector<Json>& items) {
  std::vector<protocol::ChatItem> read;
  for (const Json& item : items) read.push_back(protocol::read_chat_item(item));
  return read;
}

// A `chat` member, even a null one, replaces the item as the source of type and title, while the
// peer is still read from the item itself. A direct chat with a peer takes its name from that peer
// and ignores the title.
TEST(ChatTitleTest, Fallbacks) {
  struct Case {
    const char* name;
    const char* item;
    std::string expected;
  };
  // Missing and null differ: a missing username falls through to `first_name`, a null one stops
  // the search and gives the generic "direct". An empty string counts as a value and is shown as
  // it is.
  const Case cases[] = {
      {"direct: username first", R"({"type":"direct","title":"T","peer":{"username":"alice","first_name":"Alice"}})",
       "alice"},
      {"direct: first_name", R"({"type":"direct","peer":{"first_name":"Алиса"}})", "Алиса"},
      {"direct: null username hides first_name", R"({"type":"direct","peer":{"username":null,"first_name":"Алиса"}})",
       "direct"},
      {"direct: empty username", R"({"type":"direct","peer":{"username":"","first_name":"Алиса"}})", ""},
      {"direct: username a number", R"({"type":"direct","peer":{"username":5}})", "direct"},
      {"direct: peer without names", R"({"type":"direct","title":"T","peer":{"id":"p"}})", "direct"},
      {"direct: peer null", R"({"type":"direct","title":"T","peer":null})", "direct"},
      {"direct without peer: title", R"({"type":"direct","title":"Группа"})", "Группа"},
      {"direct without peer or title", R"({"type":"direct"})", "chat"},
      {"type is case-sensitive", R"({"type":"Direct","title":"T","peer":{"username":"alice"}})", "T"},
      {"group ignores the peer", R"({"type":"group","title":"Группа","peer":{"username":"alice"}})", "Группа"},
      {"group: username without title", R"({"type":"group","username":"news"})", "news"},
      {"group: empty title", R"({"type":"group","title":"","username":"news"})", ""},
      {"group: null title hides username", R"({"type":"group","title":null,"username":"news"})", "chat"},
      {"group: neither", R"({"type":"group"})", "chat"},
      {"nested: type from chat, peer from item", R"({"chat":{"type":"direct"},"peer":{"username":"bob"}})", "bob"},
      {"nested: title from chat", R"({"chat":{"type":"group","title":"Nested"},"title":"Flat"})", "Nested"},
      {"nested without title", R"({"chat":{"type":"group"},"title":"Flat"})", "chat"},
      {"nested: peer inside chat is not read", R"({"chat":{"type":"direct","peer":{"username":"x"},"title":"T"}})",
       "T"},
      {"nested: item's own type is not read", R"({"chat":{"title":"N"},"type":"direct","peer":{"username":"x"}})",
       "N"},
      {"chat member null", R"({"chat":null,"title":"Flat"})", "chat"},
      {"item not an object", "null", "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol::read_chat_item(parse(c.item)).title(), c.expected) << c.item;
  }
}

TEST(LastMessagePreviewTest, OneLineCutAfterFortyCharacters) {
  // Two bytes per letter make the limit visible: counted in bytes, this text would already be cut
  // after 20 letters.
  const std::string forty = "абвгдежзийклмнопрстуфхцчшщъыьэюяабвгдежз";  // 40 Cyrillic letters
  // The cases below slice this text by bytes, so a wrong length would make their expectations
  // meaningless; hence an assertion that stops the test.
  ASSERT_EQ(forty.size(), 80u);
  struct Case {
    const char* name;
    Json item;
    std::string expected;
  };
  // `forty.substr(0, 78)` is 39 letters. The line feed after it becomes a space as the 40th
  // character, so the cut falls right behind that space and gives " ...". The placeholder for an
  // unsupported message obeys the same limit: exactly 40 characters stand before its dots.
  const Case cases[] = {
      {"exactly 40 characters", Json{{"last_message", {{"text", forty}}}}, forty},
      {"41 characters", Json{{"last_message", {{"text", forty + "ю"}}}}, forty + "..."},
      {"line feed becomes a space", Json{{"last_message", {{"text", "раз\nдва"}}}}, "раз два"},
      {"carriage return stays", Json{{"last_message", {{"text", "раз\r\nдва"}}}}, "раз\r два"},
      {"line feed inside the cut", Json{{"last_message", {{"text", forty.substr(0, 78) + "\nюя"}}}},
       forty.substr(0, 78) + " ..."},
      {"trailing line break is trimmed before counting", Json{{"last_message", {{"text", forty + "\n"}}}}, forty},
      {"41st character is four bytes", Json{{"last_message", {{"text", std::string(40, 'x') + "😀"}}}},
       std::string(40, 'x') + "..."},
      {"four-byte characters", Json{{"last_message", {{"text", "😀" + std::string(40, 'y')}}}},
       "😀" + std::string(39, 'y') + "..."},
      {"missing last message", Json{{"title", "T"}}, "*этот формат сообщения не поддерживается..."},
      {"null last message", Json{{"last_message", nullptr}}, "*этот формат сообщения не поддерживается..."},
      {"deleted last message", Json{{"last_message", {{"deleted_at", "x"}, {"text", "t"}}}}, "сообщение удалено"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_message_preview(protocol::read_chat_item(c.item)), c.expected);
  }
}

// Ends before the user line, which differs between the tests.
const std::string HEADER_TOP =
    "\n"
    "+-----------------------------+\n"
    "|  KALUMBAtiro console        |\n"
    "+-----------------------------+\n"
    "|  Чаты                       |\n";
const std::string FOOTER =
    "\n"
    "номер = открыть | r = обновить | 0 = выход\n";

// The badge appears for a positive integer: 3, 12 and 1 show it, while 0, -1, 2.5, the string "3"
// and even 3.0 do not. Other rows mix in a nested chat, a direct chat, a missing message, a
// 41-character text that gets cut and a text with blanks around it.
TEST(RenderChatListTest, TwelveItems) {
  std::vector<Json> items = {
      parse(R"({"chat":{"type":"group","title":"Общий"},"unread_count":3,"last_message":{"text":"привет"}})"),
      parse(R"({"title":"Ноль","unread_count":0,"last_message":{"text":"a"}})"),
      parse(R"({"title":"Минус","unread_count":-1,"last_message":{"text":"b"}})"),
      parse(R"({"title":"Дробь","unread_count":2.5,"last_message":{"text":"c"}})"),
      parse(R"({"title":"Строка","unread_count":"3","last_message":{"text":"d"}})"),
      parse(R"({"type":"direct","peer":{"username":"bob"},"unread_count":12,"last_message":{"text":"раз\nдва"}})"),
      parse(R"({"title":"Пусто"})"),
      parse(R"({"title":"Длинное","last_message":{"text":"0123456789012345678901234567890123456789X"}})"),
      parse(R"({"title":"Девять","unread_count":3.0,"last_message":{"text":"e"}})"),
      parse(R"({"title":"Десять","last_message":{"text":"f"}})"),
      parse(R"({"last_message":{"deleted_at":"2024-01-01"}})"),
      parse(R"({"title":"Двенадцать","unread_count":1,"last_message":{"text":"  g  "}})"),
  };
  // Numbers are right-aligned to two digits after two spaces, so the dots of rows 9 and 10 line
  // up.
  const std::string expected = HEADER_TOP +
                               "|  @alice                      |\n"
                               "+-----------------------------+\n"
                               "\n"
                               "   1. Общий [3] — привет\n"
                               "   2. Ноль — a\n"
                               "   3. Минус — b\n"
                               "   4. Дробь — c\n"
                               "   5. Строка — d\n"
                               "   6. bob [12] — раз два\n"
                               "   7. Пусто — *этот формат сообщения не поддерживается...\n"
                               "   8. Длинное — 0123456789012345678901234567890123456789...\n"
                               "   9. Девять — e\n"
                               "  10. Десять — f\n"
                               "  11. chat — сообщение удалено\n"
                               "  12. Двенадцать [1] — g\n" +
                               FOOTER;
  EXPECT_EQ(render_chat_list(read_items(items), "alice"), expected);
}

// The `@` stays even without a name, and one line of text stands in for the rows.
TEST(RenderChatListTest, EmptyListAndEmptyUserName) {
  const std::string expected = HEADER_TOP +
                               "|  @                           |\n"
                               "+-----------------------------+\n"
                               "\n"
                               "  нет чатов\n" +
                               FOOTER;
  EXPECT_EQ(render_chat_list({}, ""), expected);
}

// Two digits are a minimum width and not a limit: row 100 keeps its two leading spaces and pushes
// its dot one column to the right. The line feed at the start of the searched text pins the
// indentation of row 99.
TEST(RenderChatListTest, NumbersOfThreeDigitsAreWrittenWhole) {
  std::vector<Json> items(100, parse(R"({"title":"t","last_message":{"text":"x"}})"));
  const std::string screen = render_chat_list(read_items(items), "u");
  EXPECT_NE(screen.find("\n  99. t — x\n  100. t — x\n"), std::string::npos);
}

TEST(ChatListAnswerTest, EveryRule) {
  using Kind = ChatListChoice::Kind;
  struct Case {
    const char* answer;
    std::size_t items;
    ChatListChoice expected;
    // Tells a well-formed number that fits no row, which deserves an error message, from other
    // input that merely reloads the list.
    bool out_of_range;
  };
  // Exactly "0" quits, but "00" and "+0" are read as numbers and are out of range. One leading
  // plus is accepted. 18446744073709551615 is the largest 64-bit value, so it parses and is out of
  // range; one more no longer fits and is treated like text, without the flag.
  const Case cases[] = {
      {"", 2, {Kind::Reload}, false},
      {"0", 2, {Kind::Quit}, false},
      {"0", 0, {Kind::Quit}, false},
      {"q", 2, {Kind::Quit}, false},
      {"Q", 2, {Kind::Quit}, false},
      {"quit", 2, {Kind::Quit}, false},
      {"QuIt", 2, {Kind::Quit}, false},
      {"exit", 2, {Kind::Quit}, false},
      {"Exit", 2, {Kind::Quit}, false},
      {"r", 2, {Kind::Reload}, false},
      {"R", 2, {Kind::Reload}, false},
      {"abc", 2, {Kind::Reload}, false},
      {"выход", 2, {Kind::Reload}, false},
      {"1", 2, {Kind::Open, 1}, false},
      {"2", 2, {Kind::Open, 2}, false},
      {"+2", 2, {Kind::Open, 2}, false},
      {"02", 2, {Kind::Open, 2}, false},
      {"3", 2, {Kind::Reload}, true},
      {"1", 0, {Kind::Reload}, true},
      {"00", 2, {Kind::Reload}, true},
      {"+0", 2, {Kind::Reload}, true},
      {"18446744073709551615", 2, {Kind::Reload}, true},
      {"18446744073709551616", 2, {Kind::Reload}, false},
      {"-1", 2, {Kind::Reload}, false},
      {"+", 2, {Kind::Reload}, false},
      {"++1", 2, {Kind::Reload}, false},
      {"+-1", 2, {Kind::Reload}, false},
      {"1a", 2, {Kind::Reload}, false},
      {"1.0", 2, {Kind::Reload}, false},
      {"1 2", 2, {Kind::Reload}, false},
      {"\u0661", 2, {Kind::Reload}, false},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\" on " + std::to_string(c.items) + " items");
    // Starts as the opposite of the expected value, so the test fails if the function leaves the
    // flag unset.
    bool out_of_range = !c.out_of_range;
    ChatListChoice choice = decide_chat_list_answer(c.answer, c.items, out_of_range);
    EXPECT_EQ(choice.kind, c.expected.kind);
    // Rows that do not open a chat name no number, so this also checks that the default stays in
    // place for them.
    EXPECT_EQ(choice.number, c.expected.number);
    EXPECT_EQ(out_of_range, c.out_of_range);
  }
}

// The screen as the user sees it: through the console, with the answer read from
// standard input and the error on standard error.
TEST(ShowChatListTest, PrintsScreenAndPromptAndReportsWrongNumbersOnStandardError) {
  const std::string items = R"([{"title":"a\u001b[2Jb","last_message":{"text":"x"}},{"title":"two"}])";
  std::vector<Json> parsed = parse(items).get<std::vector<Json>>();
  // Controls are replaced after rendering, as U+FFFD, which leaves the harmless "[2J" visible. The
  // prompt has no line feed, so the probe's own output follows it on the same line.
  const std::string screen = neutralize_controls(render_chat_list(read_items(parsed), "alice")) + "\nоткрыть чат: ";
  // Checks the expected text itself first; otherwise both sides could agree on a screen that still
  // holds the control character.
  ASSERT_NE(screen.find("a\uFFFD[2Jb"), std::string::npos) << "control characters from the server are neutralised";

  struct Case {
    const char* input;
    std::string choice;
    std::string err;
  };
  // Two chats are listed, so 3 is out of range and is the one case with an error message. Blanks
  // around "+2" are dropped before the answer is judged. The empty input has no line at all, so
  // the end of input counts as a reload.
  const Case cases[] = {
      {"3\n", "reload", "неверный номер\n"},
      {"  +2 \n", "open 2", ""},
      {"EXIT\n", "quit", ""},
      {"-1\n", "reload", ""},
      {"", "reload", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = test::run_process({{test::test_program("screen_probe"), "list", items, "alice"}}, c.input);
    // Stops here on a failed probe and shows its error output, because comparing the screens would
    // then say little.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The error message must not appear in this text, so both streams are compared in full and
    // separately.
    EXPECT_EQ(result.out, screen + "CHOICE " + c.choice + "\n");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace kc
