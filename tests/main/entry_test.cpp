#include "main/entry.hpp"

#include <gtest/gtest.h>

#include "support/pty.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;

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
  auto start = std::chrono::steady_clock::now();
  auto result = test::run_process({{test::test_program("entry_probe"), "x"}}, std::nullopt, 10s);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kc
