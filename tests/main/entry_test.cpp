#include "main/entry.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/memory_console.hpp"
#include "support/pty.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;

// How the flow's outcome is told, in-process: the texts and the exit code.
struct OutcomeCase {
  const char* name;
  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
  Status outcome;
  const char* err;
  int exit_code;
};

class OutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, ErrorLineThenExitPrompt) {
  const OutcomeCase& c = GetParam();
  bool prompted = false;
  test::MemoryConsole console({[&] {
    prompted = true;
    return std::string("ignored");
  }});
  EXPECT_EQ(report_outcome(c.outcome, console), c.exit_code);
  EXPECT_TRUE(prompted) << "waits for a line";
  EXPECT_EQ(console.out(), EXIT_PROMPT);
  EXPECT_EQ(console.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    testing::Values(OutcomeCase{"Success", Status{}, "", 0},
                    OutcomeCase{"Error", ApiError::network("Connection refused"),
                                "ошибка: ошибка сети: Connection refused\n", 1},
                    // A server's message cannot move the cursor or retitle the window.
                    OutcomeCase{"ServerTextIsNeutralised", ApiError::server(500, "\x1b]0;pwned\x07 \x1b[2J"),
                                "ошибка: \xEF\xBF\xBD]0;pwned\xEF\xBF\xBD \xEF\xBF\xBD[2J\n", 1}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The whole entry as a process: exit codes and the real terminal.

TEST(EntryTest, SuccessShowsExitPromptAndEndsWithZero) {
  auto result = test::run_process({{test::test_program("entry_probe"), "ok"}}, std::nullopt, 10s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string(EXIT_PROMPT));
  EXPECT_EQ(result.err, "");
}

TEST(EntryTest, ErrorLineThenExitPromptAndCodeOne) {
  auto result = test::run_process({{test::test_program("entry_probe"), "сервер недоступен"}}, "\n", 10s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "ошибка: сервер недоступен\n");
  EXPECT_EQ(result.out, std::string(EXIT_PROMPT));
}

TEST(EntryTest, ExitPromptWaitsForEnterUnderATerminal) {
  test::PtyProcess probe({{test::test_program("entry_probe"), "boom"}});
  ASSERT_TRUE(probe.wait_for("Нажмите Enter для выхода... "));
  EXPECT_TRUE(probe.running());
  probe.send("\r");
  EXPECT_EQ(probe.wait_exit(10s), 1);
  EXPECT_NE(probe.output().find("ошибка: boom\r\n"), std::string::npos);
}

TEST(EntryTest, ExitPromptReturnsAtOnceWhenInputIsClosed) {
  // A prompt that kept waiting would be killed at the time-out, without code 1.
  auto result = test::run_process({{test::test_program("entry_probe"), "x"}}, std::nullopt, 10s);
  EXPECT_EQ(result.exit_code, 1);
}

}  // namespace
}  // namespace kc
