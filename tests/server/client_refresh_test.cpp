// The real client executable under a pseudo-terminal against the in-process
// server, whose clock the test moves forward: a saved session whose access token
// has expired resumes through the client's own token refresh.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "server_support.hpp"
#include "support/environment.hpp"
#include "support/pty.hpp"

namespace kc::server::test {
namespace {

using kc::test::ProcessOptions;
using kc::test::PtyProcess;

Json read_session(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), nullptr,
                     false);
}

// The in-process server with olga and ivan in a direct chat, and the client
// executable set up to use it with a data directory of its own.
class ClientRefreshTest : public testing::Test {
 protected:
  ClientRefreshTest() {
    server.add_user("olga", "olga-password", "Ольга");
    server.add_user("ivan", "ivan-password", "Иван");
    server.direct_chat("olga", "ivan");
    options.argv = {kc::test::client_executable()};
    options.env["MESSENGER_SERVER_URL"] = url;
    options.env["MESSENGER_DATA_DIR"] = client_dir.path().string();
    options.separate_stderr = true;
  }

  ServerFixture server;
  TempDir client_dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const std::filesystem::path session_file = client_dir.path() / "session.json";
  ProcessOptions options;
};

TEST_F(ClientRefreshTest, AnExpiredSavedAccessTokenIsRenewedByTheClientWhichSavesTheNewPairAndShowsTheChats) {

  // The client logs in and saves its session; Ctrl+C keeps the file.
  {
    PtyProcess client(options);
    ASSERT_TRUE(client.wait_for("логин: ", 20s)) << client.output() << client.error_output();
    client.send("olga\r");
    ASSERT_TRUE(client.wait_for("пароль: "));
    client.send("olga-password\r");
    ASSERT_TRUE(client.wait_for("открыть чат: ", 20s)) << client.output() << client.error_output();
    client.interrupt();
    ASSERT_EQ(client.wait_exit(10s), 0) << client.error_output();
  }
  const Json saved = read_session(session_file);
  ASSERT_TRUE(saved.is_object()) << "no session file after the login";
  const std::string old_access = saved["access_token"], old_refresh = saved["refresh_token"];
  EXPECT_EQ(server.get("/api/v1/users/me", old_access).status, 200u);

  // Past the access token's lifetime, well within the refresh token's.
  server.advance(std::chrono::seconds(901));
  EXPECT_EQ(server.get("/api/v1/users/me", old_access).status, 401u);

  PtyProcess client(options);
  ASSERT_TRUE(client.wait_for("открыть чат: ", 20s)) << client.output() << client.error_output();
  std::string shown = client.output();
  EXPECT_NE(shown.find("вход по сохранённой сессии"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("логин: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" ivan"), std::string::npos) << "the direct chat in the list\n" << shown;
  EXPECT_EQ(client.error_output(), "");

  // The resumed session was saved again, with the renewed pair.
  const Json resumed = read_session(session_file);
  ASSERT_TRUE(resumed.is_object());
  EXPECT_EQ(resumed["server_url"], url);
  EXPECT_EQ(resumed["user"]["username"], "olga");
  const std::string new_access = resumed["access_token"], new_refresh = resumed["refresh_token"];
  EXPECT_NE(new_access, old_access);
  EXPECT_NE(new_refresh, old_refresh);
  EXPECT_EQ(server.get("/api/v1/users/me", new_access).status, 200u);

  client.interrupt();
  ASSERT_EQ(client.wait_exit(10s), 0) << client.error_output();
  // The saved refresh token is the live one: the server still exchanges it.
  EXPECT_EQ(server.post("/api/v1/auth/refresh", "", Json{{"refresh_token", new_refresh}}).status, 200u);
}

// A pair renewed during the chat phase (here by reloading the list after the
// access token expired) is saved at once: the server rotated the refresh token,
// and the next start must find the live one rather than the spent one.
TEST_F(ClientRefreshTest, APairRenewedWhileTheListIsShownIsSavedSoTheNextStartResumes) {

  {
    PtyProcess client(options);
    ASSERT_TRUE(client.wait_for("логин: ", 20s)) << client.output() << client.error_output();
    client.send("olga\r");
    ASSERT_TRUE(client.wait_for("пароль: "));
    client.send("olga-password\r");
    ASSERT_TRUE(client.wait_for("открыть чат: ", 20s)) << client.output() << client.error_output();
    const Json at_login = read_session(session_file);
    ASSERT_TRUE(at_login.is_object());

    server.advance(std::chrono::seconds(901));
    const std::size_t mark = client.output_size();
    client.send("r\r");
    ASSERT_TRUE(client.wait_for("открыть чат: ", 20s, mark)) << client.output() << client.error_output();
    const Json renewed = read_session(session_file);
    ASSERT_TRUE(renewed.is_object());
    EXPECT_NE(renewed["refresh_token"], at_login["refresh_token"]);
    EXPECT_NE(renewed["access_token"], at_login["access_token"]);
    EXPECT_EQ(renewed["user"], at_login["user"]);
    EXPECT_EQ(renewed["server_url"], at_login["server_url"]);
    client.interrupt();
    ASSERT_EQ(client.wait_exit(10s), 0) << client.error_output();
    EXPECT_EQ(client.error_output(), "");
  }

  PtyProcess again(options);
  ASSERT_TRUE(again.wait_for("открыть чат: ", 20s)) << again.output() << again.error_output();
  EXPECT_NE(again.output().find("вход по сохранённой сессии"), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find("логин: "), std::string::npos) << again.output();
  again.interrupt();
  EXPECT_EQ(again.wait_exit(10s), 0) << again.error_output();
}

}  // namespace
}  // namespace kc::server::test
