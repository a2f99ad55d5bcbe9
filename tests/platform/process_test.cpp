#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/environment.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kc::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTest, ExecutablePathIsThisTestProgram) {
  std::optional<fs::path> path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << path->string();
  EXPECT_TRUE(fs::is_regular_file(*path)) << path->string();
  EXPECT_EQ(path->stem(), "test_platform");
}

TEST(ProcessTest, EnvironmentValuesComeBackAsTheSameUtf8) {
  test::set_environment("KC_PROCESS_TEST_VALUE", std::string("Привет, мир: €, 😀"));
  EXPECT_EQ(environment_variable("KC_PROCESS_TEST_VALUE"), "Привет, мир: €, 😀");
  EXPECT_EQ(environment_variable("KC_PROCESS_TEST_NEVER_SET"), std::nullopt);
}

#ifdef _WIN32
TEST(ProcessTest, ALoneSurrogateIsNotValidUnicode) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KC_PROCESS_TEST_BROKEN", L"ab\xD800"));
  EXPECT_EQ(environment_variable("KC_PROCESS_TEST_BROKEN"), std::nullopt);
}
#endif

}  // namespace
}  // namespace kc::platform
