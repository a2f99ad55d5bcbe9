// Building the session from a login answer, with the file it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "config/config.hpp"
#include "session/session.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"

namespace kc {
namespace {

namespace fs = std::filesystem;

using support::read_file;

class AuthResponseTest : public testing::Test {
 protected:
  // The data directory is fixed for the process at its first use: one for all cases.
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("kc-auth-" + std::to_string(test::process_id())));
    fs::remove_all(*dir_);
    test::set_environment("MESSENGER_DATA_DIR", *dir_);
    // The call must follow the line that sets the variable, since the path no longer changes once
    // it has been asked for. If something in the process asked earlier, it shows here and not as
    // session files in a strange place.
    ASSERT_EQ(data_dir(), *dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path* dir_;
};

fs::path* AuthResponseTest::dir_ = nullptr;

TEST_F(AuthResponseTest, BuildsSavesOrFailsLeavingTheFileAsItWas) {
  // None of these values occurs in an answer below, so a file that still holds them was plainly
  // not rewritten.
  const Session earlier{"http://earlier.example", "old-access", "old-refresh", Json::object({{"id", "u-0"}})};
  struct Case {
    const char* name;
    const char* server_url;
    const char* answer;
    std::optional<std::string> error;  // its text; nothing when a session is expected
    // Left empty in the failing cases, where it is not looked at.
    Session expected;
  };
  const Case cases[] = {
      {"complete answer", "http://h:1//", R"({"tokens":{"access_token":"a","refresh_token":"r"},"user":{"id":"u-1"}})",
       std::nullopt, Session{"http://h:1", "a", "r", Json::parse(R"({"id":"u-1"})")}},
      {"empty tokens object", "http://h", R"({"tokens":{},"user":{"id":"u-2"}})", std::nullopt,
       Session{"http://h", "", "", Json::parse(R"({"id":"u-2"})")}},
      {"tokens of the wrong kinds", "http://h", R"({"tokens":{"access_token":5,"refresh_token":null},"user":"x"})",
       std::nullopt, Session{"http://h", "", "", Json("x")}},
      {"null tokens still count as present", "http://h", R"({"tokens":null,"user":null})", std::nullopt,
       Session{"http://h", "", "", Json()}},
      {"no user", "http://h", R"({"tokens":{"access_token":"a","refresh_token":"r"}})", "нет user в ответе", {}},
      {"no tokens", "http://h", R"({"user":{"id":"u-3"}})", "нет tokens в ответе", {}},
      {"neither: tokens are checked first", "http://h", R"({})", "нет tokens в ответе", {}},
      {"not an object", "http://h", R"([1,2])", "нет tokens в ответе", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved anew for each case, because a case that succeeds replaces the file.
    ASSERT_TRUE(save_session(earlier).ok());
    const std::string before = read_file(session_path());

    Result<Session> built = session_from_auth_response(c.server_url, Json::parse(c.answer));
    if (c.error) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().kind(), ApiError::Kind::Other);
      EXPECT_EQ(built.error().text(), *c.error);
      // Equal bytes show that a refused answer changed nothing on disk.
      EXPECT_EQ(read_file(session_path()), before);
    } else {
      ASSERT_TRUE(built.ok()) << built.error().text();
      EXPECT_EQ(*built, c.expected);
      // The test itself saves only the earlier session, so finding the new one here proves that
      // building it also stored it.
      EXPECT_EQ(load_session(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kc
