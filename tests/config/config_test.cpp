/*
 * Checks how the server address and the data directory are chosen. The trimming and address cases
 * call the functions in this process, with the address cases changing MESSENGER_SERVER_URL through
 * ScopedEnv. The data directory cases start a copied probe program as a child, hand it
 * MESSENGER_DATA_DIR in its own environment and compare the lines it prints. DataDirTest builds a
 * fresh directory tree before each case and removes it afterwards, so a session file made for one
 * case can't change the result of another.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/pty.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TrimCase {
  const char* input;
  const char* expected;
};

class TrimTrailingSlashesTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTrailingSlashesTest, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes(GetParam().input), GetParam().expected);
}

// Every "/" at the very end goes, so "///" shrinks to an empty string. A space or a backslash
// after the last slash ends the run, and such input comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, TrimTrailingSlashesTest,
                         ::testing::Values(TrimCase{"", ""}, TrimCase{"/", ""}, TrimCase{"///", ""},
                                           TrimCase{"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
                                           TrimCase{"http://host/base/", "http://host/base"},
                                           TrimCase{"http://host/a/b", "http://host/a/b"},
                                           TrimCase{"http://host/ ", "http://host/ "},
                                           TrimCase{"http://host/\\", "http://host/\\"},
                                           TrimCase{"https://сервер.рф//", "https://сервер.рф"}));

// Sets or removes an environment variable for one test and puts it back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // Nothing and "" differ here: nothing removes the variable, "" sets it to an empty value.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist before, so it is removed again instead of being
  // left behind empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the same variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

struct ServerUrlCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in failures
  // instead of the raw bytes of the struct.
  friend void PrintTo(const ServerUrlCase& c, std::ostream* os) { *os << c.name; }
  std::optional<std::string> saved;
  std::optional<std::string> variable;  // MESSENGER_SERVER_URL; nothing: unset
  std::string expected;
};

class ResolveServerUrlTest : public ::testing::TestWithParam<ServerUrlCase> {};

TEST_P(ResolveServerUrlTest, PicksSavedThenVariableThenDefault) {
  ScopedEnv env("MESSENGER_SERVER_URL", GetParam().variable);
  EXPECT_EQ(resolve_server_url(GetParam().saved), GetParam().expected);
}

const std::string kDefault(DEFAULT_SERVER_URL);

// A saved address is returned as it stands, even when empty or ending in slashes. Only the
// variable is trimmed, and the check for an empty value comes before trimming: "" gives the
// default, but "/" gives "".
INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveServerUrlTest,
    ::testing::Values(
        ServerUrlCase{"UnsetGivesDefault", {}, {}, kDefault},
        ServerUrlCase{"EmptyCountsAsUnset", {}, "", kDefault},
        ServerUrlCase{"InvalidUtf8CountsAsUnset", {}, "http://\xff\xfe", kDefault},
        ServerUrlCase{"VariableTrimmed", {}, "http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        ServerUrlCase{"SingleSlashBecomesEmpty", {}, "/", ""},
        ServerUrlCase{"SpacesAreKept", {}, "   ", "   "},
        ServerUrlCase{"SavedWinsUntrimmed", "http://saved.example/", "http://other.example", "http://saved.example/"},
        ServerUrlCase{"SavedEmptyStillWins", "", "http://other.example", ""},
        ServerUrlCase{"SavedWinsWithoutVariable", "http://saved.example//", {}, "http://saved.example//"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(DefaultServerUrlTest, IsSchemeAndHostOnly) {
  EXPECT_EQ(DEFAULT_SERVER_URL.substr(0, 7), "http://");
  EXPECT_EQ(DEFAULT_SERVER_URL.find('/', 7), std::string_view::npos);
  EXPECT_EQ(DEFAULT_SERVER_URL.find(':', 7), std::string_view::npos);
}

// data_dir() is fixed for the life of a process, so each case runs the probe
// program in a directory tree of its own: root/work is the working directory,
// root/bin holds a copy of the probe.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so the string must be writable and afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kc-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Symlinks in the temporary path are resolved here, so expected paths built from root_ can be
    // compared as text.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "bin");
    fs::copy_file(test::test_program("data_dir_probe"), probe());
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path probe() const { return root_ / "bin" / "data_dir_probe"; }
  fs::path beside_probe() const { return root_ / "bin" / "data"; }

  void touch(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // probe starts.
    std::ofstream(root_ / relative) << "{}";
  }

  // The probe's output lines.
  std::vector<std::string> run(std::optional<std::string> data_dir_variable, const std::string& mode = "") {
    test::ProcessOptions options;
    options.argv = {probe().string()};
    if (!mode.empty()) options.argv.push_back(mode);
    options.env["MESSENGER_DATA_DIR"] = std::move(data_dir_variable);
    options.cwd = (root_ / "work").string();
    test::ProcessResult result = test::run_process(options, std::nullopt, 20s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "a\nb" would give just "a".
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(result.out.substr(start, end - start));
    }
    return lines;
  }

  fs::path root_;
};

TEST_F(DataDirTest, VariableIsTakenUnchanged) {
  // The session file in work/data would win if the variable were ignored. "rel/./dir/" must not be
  // normalised, and two spaces are a real value, giving "  /session.json".
  for (const std::string& value : {(root_ / "custom").string(), std::string("rel/./dir/"), std::string("  ")}) {
    SCOPED_TRACE(value);
    touch("work/data/session.json");
    EXPECT_EQ(run(value), (std::vector<std::string>{value, (fs::path(value) / "session.json").string()}));
  }
}

TEST_F(DataDirTest, RelativeDataWithSessionFileWinsOverTheExecutablesDirectory) {
  touch("work/data/session.json");
  touch("bin/data/session.json");
  // The result stays relative to the working directory and is not made absolute.
  EXPECT_EQ(run(std::nullopt), (std::vector<std::string>{"data", "data/session.json"}));
}

TEST_F(DataDirTest, EmptyOrNonUnicodeVariableCountsAsUnset) {
  touch("work/data/session.json");
  EXPECT_EQ(run("").at(0), "data");
  EXPECT_EQ(run("\xff").at(0), "data");
}

TEST_F(DataDirTest, ExecutablesDirectoryWhenNoRelativeSessionFile) {
  // Neither session file exists: still beside the executable.
  EXPECT_EQ(run(std::nullopt).at(0), beside_probe().string());
  // A relative "data" directory without the file does not count.
  fs::create_directories(root_ / "work" / "data");
  EXPECT_EQ(run(std::nullopt).at(0), beside_probe().string());
  EXPECT_EQ(run(std::nullopt).at(1), (beside_probe() / "session.json").string());
}

TEST_F(DataDirTest, ComputedOnceForTheProcess) {
  EXPECT_EQ(run((root_ / "first").string(), "change-env"),
            (std::vector<std::string>{(root_ / "first").string(), (root_ / "first").string()}));
  // The second line is the directory here, not the session file path that the runs without a mode
  // print.
  EXPECT_EQ(run(std::nullopt, "threads"), (std::vector<std::string>{"same", beside_probe().string()}));
}

}  // namespace
}  // namespace kc
