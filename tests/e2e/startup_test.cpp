// The executable from start-up to a logged-in session: server selection,
// session restore and the login screen.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/real_server.hpp"
#include "main/entry.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"

namespace kc::test {
namespace {

// Runs the client program against a scripted server, a real one or none at all, types at its
// prompts, and checks the printed text, the exit code and the session file left behind. A case
// that needs a saved session writes the file before the client starts, because it is read during
// start-up. Keys are sent only once the prompt for them has shown. Where the same prompt comes up
// again, the output size noted beforehand serves as a mark, so that an older prompt cannot satisfy
// the wait. The user object here is compared whole with the one in the saved file.
const Json kAlice = {{"id", "u-alice"}, {"username", "alice"}, {"first_name", "Alice"}};

std::string frame_for(const std::string& url) {
  return "\n+-----------------------------+\n|  KALUMBAtiro console        |\n+-----------------------------+\n"
         "|  Вход                       |\n|  " +
         url + std::string(url.size() < 27 ? 27 - url.size() : 0, ' ') + " |\n+-----------------------------+\n";
}

class StartupTest : public ClientTest {
 protected:
  // The real server with the demo data, for cases that need no misbehaving one.
  std::unique_ptr<RealServer> start_demo_server() {
    // The server's files get a subfolder of their own, because data_dir_ itself is what the client
    // receives as its data directory.
    const auto server_dir = data_dir_ / "server-data";
    if (!RealServer::seed_demo(server_dir)) return nullptr;
    auto server = std::make_unique<RealServer>(server_dir, 0);
    // A fatal ASSERT cannot be used in a function that returns a value, so this records the
    // failure with the server's log and the null result below makes the caller's ASSERT_TRUE stop
    // the test.
    EXPECT_TRUE(server->listening()) << server->log();
    return server->listening() ? std::move(server) : nullptr;
  }
};

TEST_F(StartupTest, NoServerReachableEndsWithTheErrorLineAfterEnter) {
  const std::string url = "http://127.0.0.1:" + std::to_string(unused_port());
  auto client = start_client(url);
  ASSERT_TRUE(client->wait_for("Нажмите Enter для выхода... ", 20s)) << client->output();
  EXPECT_TRUE(client->running()) << "the exit prompt waits for Enter";
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 1);
  // The terminal's echo of Enter may reach the reader after the process has ended.
  (void)client->wait_for("выхода... \r\n", 2s);
  // The final "\n" is the echo of Enter, not something the program prints, which is why the echo
  // is waited for before this exact comparison.
  EXPECT_EQ(as_lines(client->output()),
            "подключение к " + url + " ...\nнет ответа от " + url + "\n" + std::string(EXIT_PROMPT) + "\n");
  // Standard error is collected apart from the terminal output, so its last line is awaited before
  // the whole text is compared.
  ASSERT_TRUE(client->wait_for_stderr("ошибка: сервер недоступен\n"));
  EXPECT_EQ(client->error_output(), "ни один сервер не ответил\nПрод: " + std::string(DEFAULT_SERVER_URL) +
                                        " | Локально: http://localhost:8080\nошибка: сервер недоступен\n");
}

TEST_F(StartupTest, LocalServerIsTriedWhenTheConfiguredOneIsDown) {
  std::unique_ptr<ScriptedMessenger> local;
  try {
    // The port has to be 8080 because that is the client's fixed local address. If another process
    // holds it, the constructor throws and the case is skipped, not failed.
    local = std::make_unique<ScriptedMessenger>(8080);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 8080 is taken on this machine";
  }
  // 127.0.0.2 is loopback too, but names neither "localhost" nor "127.0.0.1".
  const std::string configured = "http://127.0.0.2:" + std::to_string(unused_port());
  auto client = start_client(configured);
  ASSERT_TRUE(client->wait_for("логин: ", 20s)) << client->output();
  // The frame must name the address that answered, not the configured one that failed.
  EXPECT_EQ(as_lines(client->output()), "подключение к " + configured + " ...\nнет ответа от " + configured +
                                            "\nподключение к http://localhost:8080 ...\nсервер доступен\n"
                                            "проверка сессии...\n" +
                                            frame_for("http://localhost:8080") + "логин: ");
  EXPECT_GE(local->http().request_count(), 1u);
  client->send("\x04");  // end of input at the login prompt ends the program
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(StartupTest, LocalConfiguredServerIsTheOnlyCandidate) {
  for (std::string host : {"localhost", "127.0.0.1"}) {
    const std::string url = "http://" + host + ":" + std::to_string(unused_port());
    auto client = start_client(url);
    ASSERT_TRUE(client->wait_for("Нажмите Enter для выхода... ", 20s)) << client->output();
    // The trailing " ..." belongs to the line announcing a connection attempt, so this looks for
    // an attempt at the local address and not for a mere mention of it.
    EXPECT_EQ(client->output().find("http://localhost:8080 ..."), std::string::npos) << host;
    client->send("\r");
    EXPECT_EQ(client->wait_exit(), 1);
  }
}

TEST_F(StartupTest, LoginScreenDefaultNameEmptyFieldsWrongPasswordThenSuccess) {
  ScriptedMessenger server;
  server.add_user("alice", "secret", kAlice);
  // A saved session without tokens is not resumed, but offers its user name.
  ASSERT_TRUE(save_session_file(session_file(), Session{server.url() + "/", "", "", {{"username", "alice"}}}));
  // The address in the saved session takes precedence over the configured one, even though that
  // session has no tokens. The frame check below proves it by expecting the saved address,
  // trailing slash included.
  auto client = start_client("http://ignored.example");
  ASSERT_TRUE(client->wait_for("логин [alice]: ", 20s)) << client->output();
  EXPECT_NE(as_lines(client->output()).find(frame_for(server.url() + "/")), std::string::npos) << client->output();

  // An empty answer accepts the name in brackets, so the user name is alice from here on.
  client->send("\r");
  ASSERT_TRUE(client->wait_for("пароль: "));
  // Taken before the key is sent, so the wait for the next login prompt cannot match the one
  // already on screen.
  std::size_t mark = client->output_size();
  client->send("\x03");  // Ctrl+C at the password prompt only ends the input
  ASSERT_TRUE(client->wait_for_stderr("Введите логин и пароль\n"));

  ASSERT_TRUE(client->wait_for("логин [alice]: ", 10s, mark));
  mark = client->output_size();
  client->send("\r");
  ASSERT_TRUE(client->wait_for("пароль: ", 10s, mark));
  // This mark serves all the waits up to the chat list: it lies after the second password prompt,
  // so the next "пароль: " found must be the third.
  mark = client->output_size();
  client->send("wrong\r");
  ASSERT_TRUE(client->wait_for_stderr("Ошибка: неверный логин или пароль\n"));

  ASSERT_TRUE(client->wait_for("логин [alice]: ", 10s, mark));
  client->send("\r");
  ASSERT_TRUE(client->wait_for("пароль: ", 10s, mark));
  client->send("secret\r");
  ASSERT_TRUE(client->wait_for("Вход выполнен", 10s, mark));
  ASSERT_TRUE(client->wait_for("открыть чат: ", 10s, mark));
  EXPECT_EQ(client->output().find("secret"), std::string::npos) << "the password is never echoed";

  auto logins = server.requests_to("POST", "/api/v1/auth/login");
  // Three passwords were asked for but only two requests went out: the empty one is turned down by
  // the client itself, leaving "wrong" and then "secret".
  ASSERT_EQ(logins.size(), 2u);
  // The name was never typed, so "alice" here shows that the default from the saved session is
  // what gets sent.
  EXPECT_EQ(logins[1].body, R"({"password":"secret","username":"alice"})");
  auto saved = load_session_file(session_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->server_url, server.url()) << "stored without the trailing slash";
  EXPECT_FALSE(saved->access_token.empty());
  EXPECT_FALSE(saved->refresh_token.empty());
  EXPECT_EQ(saved->user, kAlice);

  client->send("0\r");
  ASSERT_TRUE(client->wait_for("Нажмите Enter для выхода... "));
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(StartupTest, LoginWhileTheServerStoppedAnsweringIsANetworkError) {
  ScriptedMessenger server;
  auto client = start_client(server.url());
  ASSERT_TRUE(client->wait_for("логин: ", 20s)) << client->output();
  // Set only after the login prompt has appeared; any earlier and the start-up check of the server
  // would fail, and the login screen would never be reached.
  server.gone = true;
  client->send("bob\r");
  ASSERT_TRUE(client->wait_for("пароль: "));
  std::size_t mark = client->output_size();
  client->send("pw\r");
  ASSERT_TRUE(client->wait_for_stderr("Ошибка сети: ошибка сети: ")) << client->error_output();
  ASSERT_TRUE(client->wait_for("логин: ", 10s, mark)) << "the frame is printed again";
  client->send("\x04");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(StartupTest, LoginAnswerWithoutTokensEndsTheProgram) {
  ScriptedMessenger server;
  server.add_user("alice", "secret", kAlice);
  server.login_answer_without_tokens = true;
  auto client = start_client(server.url());
  ASSERT_TRUE(client->wait_for("логин: ", 20s));
  client->send("alice\r");
  ASSERT_TRUE(client->wait_for("пароль: "));
  client->send("secret\r");
  ASSERT_TRUE(client->wait_for("Нажмите Enter для выхода... "));
  // The success line comes out before the missing tokens are noticed, so it is expected here
  // together with the error.
  EXPECT_NE(as_lines(client->output()).find("Вход выполнен\n"), std::string::npos);
  ASSERT_TRUE(client->wait_for_stderr("ошибка: нет tokens в ответе\n"));
  EXPECT_EQ(client->error_output(), "ошибка: нет tokens в ответе\n");
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 1);
  // An answer without tokens must leave no session file, or the next start would find a session it
  // cannot use.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(StartupTest, ClosedInputAtTheLoginScreenEndsTheProgramAtOnce) {
  auto started = start_demo_server();
  ASSERT_TRUE(started);
  RealServer& server = *started;
  ProcessOptions options;
  options.argv = {kc::test::client_executable()};
  options.env["MESSENGER_SERVER_URL"] = server.url();
  options.env["MESSENGER_DATA_DIR"] = data_dir_.string();
  // A program that kept waiting would be killed at the time-out, without code 0.
  ProcessResult result = run_process(options, std::nullopt, 10s);
  EXPECT_EQ(result.exit_code, 0);
  // One frame and one prompt: no loop over empty answers.
  EXPECT_EQ(result.out, "подключение к " + server.url() + " ...\nсервер доступен\nпроверка сессии...\n" +
                            frame_for(server.url()) + "логин: ");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(StartupTest, ValidSavedSessionSkipsTheLoginScreen) {
  ScriptedMessenger server;
  server.add_user("alice", "secret", kAlice);
  auto [access, refresh] = server.issue_tokens("alice");
  // The stored user deliberately differs from kAlice; otherwise the check on saved->user could not
  // tell a refreshed object from the one written here.
  ASSERT_TRUE(save_session_file(session_file(), Session{server.url(), access, refresh, {{"username", "old"}}}));
  auto client = start_client("http://ignored.example");
  ASSERT_TRUE(client->wait_for("открыть чат: ", 20s)) << client->output();
  std::string shown = as_lines(client->output());
  EXPECT_NE(shown.find("проверка сессии...\nвход по сохранённой сессии\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("логин"), std::string::npos);
  auto saved = load_session_file(session_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user, kAlice) << "the user object is refreshed from the server";
  // A token the server still accepts is kept as it is; renewal is only for an expired one, as the
  // next case shows.
  EXPECT_EQ(saved->access_token, access);
  client->interrupt();
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(StartupTest, ExpiredAccessTokenIsRenewedAndSaved) {
  ScriptedMessenger server;
  server.add_user("alice", "secret", kAlice);
  auto [access, refresh] = server.issue_tokens("alice");
  // Must follow issue_tokens, so that the access token just issued is the one that expires while
  // its refresh token still works.
  server.expire_access_tokens();
  ASSERT_TRUE(save_session_file(session_file(), Session{server.url(), access, refresh, kAlice}));
  auto client = start_client(server.url());
  ASSERT_TRUE(client->wait_for("вход по сохранённой сессии", 20s)) << client->output();
  ASSERT_TRUE(client->wait_for("открыть чат: "));
  // Read only after the chat list prompt, by which time the renewed tokens have to be on disk.
  auto saved = load_session_file(session_file());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->access_token, access);
  // Renewal replaces the refresh token as well, so a client that saved only the new access token
  // would fail here.
  EXPECT_NE(saved->refresh_token, refresh);
  // The inequality above would also hold for an empty token, so emptiness is ruled out separately.
  EXPECT_FALSE(saved->access_token.empty());
  client->interrupt();
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(StartupTest, RejectedSavedSessionIsDeletedAndTheLoginScreenFollows) {
  auto started = start_demo_server();
  ASSERT_TRUE(started);
  RealServer& server = *started;
  // The real server never issued these tokens, so it refuses both the access token and the attempt
  // to renew it.
  ASSERT_TRUE(save_session_file(session_file(), Session{server.url(), "stale", "stale", kAlice}));
  auto client = start_client(server.url());
  ASSERT_TRUE(client->wait_for("логин: ", 20s)) << client->output();
  ASSERT_TRUE(client->wait_for_stderr("сессия недействительна: не авторизован\n"));
  EXPECT_EQ(client->error_output(), "сессия недействительна: не авторизован\n");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  client->send("\x04");
  EXPECT_EQ(client->wait_exit(), 0);
}

// A damaged session file is no session: the login screen follows, with no crash
// and nothing on standard error.
TEST_F(StartupTest, DamagedSessionFileLeadsToTheLoginScreen) {
  auto started = start_demo_server();
  ASSERT_TRUE(started);
  RealServer& server = *started;
  // No client has run yet, so the folder may not exist, and std::ofstream does not create folders.
  std::filesystem::create_directories(session_file().parent_path());
  // The JSON starts out valid, with the right server address, then breaks off inside a key after
  // the byte 0xff, which can never occur in UTF-8. Binary mode writes the bytes unchanged.
  std::ofstream(session_file(), std::ios::binary) << std::string("{\"server_url\":\"") + server.url() + "\",\"acc\xff\0";
  ProcessOptions options;
  options.argv = {kc::test::client_executable()};
  options.env["MESSENGER_SERVER_URL"] = server.url();
  options.env["MESSENGER_DATA_DIR"] = data_dir_.string();
  ProcessResult result = run_process(options, std::nullopt, 10s);
  EXPECT_EQ(result.exit_code, 0);
  // The output is the same as for a start with no session file at all.
  EXPECT_EQ(result.out, "подключение к " + server.url() + " ...\nсервер доступен\nпроверка сессии...\n" +
                            frame_for(server.url()) + "логин: ");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace kc::test
