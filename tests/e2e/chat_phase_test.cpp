// The executable in the chat phase: chat list, chat screen, realtime events,
// re-login, quitting, Ctrl+C and the end of input.
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "main/entry.hpp"
#include "session/session_file.hpp"

namespace kc::test {
namespace {

// Erases the terminal and moves the cursor to the top left corner. last_screen() takes this pair
// as the start of a drawn screen.
constexpr std::string_view kClear = "\x1b[2J\x1b[1;1H";
const Json kAlice = {{"id", "u-alice"}, {"username", "alice"}};
const Json kBob = {{"id", "u-bob"}, {"username", "bob"}};

// The entries differ in shape on purpose. c1 has no title and is listed under its peer's name; c3
// is not wrapped in "chat" and has no last message, so the list shows a placeholder text for it.
std::vector<Json> sample_chats() {
  return {
      Json{{"chat", {{"id", "c1"}, {"type", "direct"}}}, {"peer", kBob}, {"unread_count", 2},
           {"last_message", {{"text", "привет"}}}},
      Json{{"chat", {{"id", "c2"}, {"type", "group"}, {"title", "Проект"}}}, {"unread_count", 0},
           {"last_message", {{"text", "готово"}}}},
      Json{{"id", "c3"}, {"type", "group"}, {"title", "Пусто"}},
  };
}

// Senders cycle through alice (own), bob, carol and a sender nobody knows.
std::vector<Json> sample_history(int count) {
  const char* senders[] = {"u-alice", "u-bob", "u-carol", "u-zed-unknown-sender"};
  std::vector<Json> messages;
  for (int i = 1; i <= count; ++i) {
    // The sender is picked by i % 4, so message 1 is bob's and message 4 is the first of alice's.
    Json m = {{"id", "m" + std::to_string(i)}, {"chat_id", "c2"}, {"sender_id", senders[i % 4]},
              {"text", "сообщение " + std::to_string(i)}};
    // Both marks fall on alice's own messages only, since i is then a multiple of 4: message 8 is
    // read, message 4 is merely sent, and so on in turn.
    if (i % 8 == 0) m["is_read"] = true;
    if (i % 8 == 4) m["send_status"] = "sent";
    messages.push_back(m);
  }
  return messages;
}

class ChatPhaseTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    server_.add_user("alice", "secret", kAlice);
    server_.add_user("bob", "hunter2", kBob);
    server_.set_chats(sample_chats());
    // Alice is left out, so her name has to come from the logged-in user. Carol has a first name
    // but no username, which makes "Carol" the expected name on the screen.
    server_.set_members("c2", {Json{{"user", kBob}},
                               Json{{"user_id", "u-carol"}, {"user", {{"id", "u-carol"}, {"first_name", "Carol"}}}}});
    server_.set_messages("c2", sample_history(45));
  }

  // Starts the client and logs in; returns at the chat list prompt.
  std::unique_ptr<PtyProcess> logged_in_client(const std::string& user = "alice", const std::string& pw = "secret") {
    auto client = start_client(server_.url());
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns a client.
    EXPECT_TRUE(client->wait_for("логин: ", 20s)) << client->output();
    client->send(user + "\r");
    EXPECT_TRUE(client->wait_for("пароль: "));
    client->send(pw + "\r");
    EXPECT_TRUE(client->wait_for("открыть чат: ")) << client->output();
    return client;
  }

  // Sends a line and returns what the terminal shows once the next prompt `prompt` is up.
  std::string answer(PtyProcess& client, std::string_view line, std::string_view prompt) {
    // Taken before the line is sent, so the wait can't be satisfied by a copy of the same prompt
    // that is already on the terminal.
    std::size_t mark = client.output_size();
    client.send(std::string(line) + "\r");
    EXPECT_TRUE(client.wait_for(prompt, 10s, mark)) << client.output().substr(mark);
    return as_lines(client.output().substr(mark));
  }

  // The chat screen as last drawn.
  static std::string last_screen(const std::string& shown) {
    // Searching from the end skips earlier redraws. Without any clear sequence the result is
    // empty, so a check that text is absent would then pass without a screen.
    std::size_t at = shown.rfind(kClear);
    return at == std::string::npos ? std::string() : shown.substr(at + kClear.size());
  }

  ScriptedMessenger server_;
};

TEST_F(ChatPhaseTest, WholeJourneyFromLoginToQuit) {
  auto client = logged_in_client();
  ASSERT_TRUE(server_.ws().wait_for_frames(1));
  EXPECT_EQ(server_.ws().frames()[0].data, PRESENCE_ACTIVE);
  auto session = load_session_file(session_file());
  ASSERT_TRUE(session);
  // The token the realtime channel presented must be the one written to the session file.
  EXPECT_EQ(server_.ws().handshakes()[0].access_token(), session->access_token);

  std::string list = as_lines(client->output());
  // Only the end is compared, since the output still holds the login dialogue. An unread count of
  // 2 shows as "[2]", while 0 shows no brackets.
  EXPECT_TRUE(list.ends_with("\n"
                             "+-----------------------------+\n"
                             "|  KALUMBAtiro console        |\n"
                             "+-----------------------------+\n"
                             "|  Чаты                       |\n"
                             "|  @alice                      |\n"
                             "+-----------------------------+\n"
                             "\n"
                             "   1. bob [2] — привет\n"
                             "   2. Проект — готово\n"
                             "   3. Пусто — *этот формат сообщения не поддерживается...\n"
                             "\n"
                             "номер = открыть | r = обновить | 0 = выход\n"
                             "\nоткрыть чат: "))
      << list;

  // Open chat 2: the last 30 of 45 messages, named from members, peer and own user.
  std::string screen = last_screen(answer(*client, "2", "введите текст: "));
  std::string expected =
      "\n"
      "+-----------------------------+\n"
      "|  KALUMBAtiro console        |\n"
      "+-----------------------------+\n"
      "|  Проект                     |\n"
      "|  чат                        |\n"
      "+-----------------------------+\n"
      "\n";
  const std::vector<Json> history = sample_history(45);
  for (int i = 16; i <= 45; ++i) {
    // The last name is the first eight characters of "u-zed-unknown-sender", an id found in
    // neither the members nor the peers.
    const char* names[] = {"alice", "bob", "Carol", "u-zed-un"};
    // Messages of others count as read. Of alice's own, 16 is read because 16 % 8 is 0, while 20
    // is not because 20 % 8 is 4.
    const char* mark = i % 4 != 0 || i % 8 == 0 ? "прочитано" : "не прочитано";
    expected += "@" + std::string(names[i % 4]) + "[" + mark + "]:сообщение " + std::to_string(i) + "\n";
  }
  expected += "\nвведите текст: ";
  EXPECT_EQ(screen, expected);
  ASSERT_EQ(server_.requests_to("GET", "/api/v1/chats/c2/members").size(), 1u);
  // The client asks for 50 messages although it draws only 30, so all 45 arrive in one request.
  ASSERT_EQ(server_.requests_to("GET", "/api/v1/chats/c2/messages?limit=50").size(), 1u);
  auto reads = server_.requests_to("POST", "/api/v1/chats/c2/read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].body, "{}");

  // A line with spaces around it goes out trimmed and is appended from the answer.
  screen = last_screen(answer(*client, "  hello world  ", "введите текст: "));
  auto sends = server_.requests_to("POST", "/api/v1/chats/c2/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, R"({"text":"hello world"})");
  EXPECT_NE(screen.find("@alice[не прочитано]:hello world\n\nвведите текст: "), std::string::npos) << screen;
  // Still one fetch: the new line came from the answer to the send, not from loading the history
  // again.
  EXPECT_EQ(server_.requests_to("GET", "/api/v1/chats/c2/messages?limit=50").size(), 1u);

  // An answer without "id" makes the screen fetch the last 50 again.
  server_.send_answer_has_id = false;
  screen = last_screen(answer(*client, "second", "введите текст: "));
  EXPECT_EQ(server_.requests_to("GET", "/api/v1/chats/c2/messages?limit=50").size(), 2u);
  EXPECT_NE(screen.find("@alice[не прочитано]:second\n\nвведите текст: "), std::string::npos) << screen;

  // Live events show at the next redraw.
  Json live = {{"id", "m-live"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "live!"}};
  Json elsewhere = {{"id", "m-other"}, {"chat_id", "c1"}, {"sender_id", "u-bob"}, {"text", "other chat"}};
  Json edited = {{"id", "m45"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "изменено"}};
  // Message 44 was alice's in the history (44 % 4 is 0), but this event names bob as its sender.
  // The line expected below therefore starts with "@bob", which shows that the event's data
  // replaces the stored message.
  Json deleted = {{"id", "m44"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"deleted_at", "2026-01-01"}};
  ASSERT_TRUE(server_.ws().send_text(Json{{"type", "message.new"}, {"payload", live}}.dump()));
  ASSERT_TRUE(server_.ws().send_text(Json{{"type", "message.new"}, {"payload", elsewhere}}.dump()));
  ASSERT_TRUE(server_.ws().send_text(Json{{"type", "message.edited"}, {"payload", edited}}.dump()));
  // Sent last on the same socket, so once its effect is visible the three events before it have
  // arrived too.
  ASSERT_TRUE(server_.ws().send_text(Json{{"type", "message.deleted"}, {"payload", deleted}}.dump()));
  // The events travel on their own; redraw until the last one has arrived.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (screen.find("@bob[прочитано]:сообщение удалено") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // An empty line is enough to get a redraw; each round waits for the prompt of the new screen.
    screen = last_screen(answer(*client, "", "введите текст: "));
  }
  EXPECT_NE(screen.find("@bob[прочитано]:live!\n"), std::string::npos) << screen;
  // The event for c1 must not leak into the open chat c2.
  EXPECT_EQ(screen.find("other chat"), std::string::npos) << screen;
  EXPECT_NE(screen.find("@bob[прочитано]:изменено\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("@bob[прочитано]:сообщение удалено\n"), std::string::npos) << screen;
  // The edit has to replace message 45 in place; the old text may not stay beside the new one.
  EXPECT_EQ(screen.find("сообщение 45\n"), std::string::npos) << screen;

  // Back to the list, which is fetched again.
  answer(*client, "/BACK", "открыть чат: ");
  EXPECT_EQ(server_.requests_to("GET", "/api/v1/chats").size(), 2u);

  // Quit: leave announcement, session file gone, exit prompt, code 0.
  std::size_t mark = client->output_size();
  // Quitting from the list is a log-out: the session file is deleted, unlike after Ctrl+C or the
  // end of input, where it stays. The program then waits for Enter before it ends.
  client->send("0\r");
  ASSERT_TRUE(client->wait_for(EXIT_PROMPT, 10s, mark));
  ASSERT_TRUE(server_.ws().wait_for_frames(2));
  EXPECT_EQ(server_.ws().frames().back().data, PRESENCE_INACTIVE);
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(ChatPhaseTest, QuitWordsAreMessagesOnTheChatScreen) {
  auto client = logged_in_client();
  answer(*client, "2", "введите текст: ");
  answer(*client, "q", "введите текст: ");
  answer(*client, "exit", "введите текст: ");
  // Zero leaves the chat even with spaces around it, and it is not sent: the count below stays at
  // two.
  answer(*client, " 0 ", "открыть чат: ");
  auto sends = server_.requests_to("POST", "/api/v1/chats/c2/messages");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body, R"({"text":"q"})");
  EXPECT_EQ(sends[1].body, R"({"text":"exit"})");
  // Byte 3 is what a terminal gets for Ctrl+C.
  client->send("\x03");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(ChatPhaseTest, FailedSendIsReportedAndTheScreenGoesOn) {
  auto client = logged_in_client();
  answer(*client, "2", "введите текст: ");
  server_.fail_sends = true;
  std::string shown = answer(*client, "hello", "введите текст: ");
  EXPECT_TRUE(client->wait_for_stderr("ошибка отправки: сервер занят\n")) << client->error_output();
  // A refused message must not be added to the screen as if it had been sent.
  EXPECT_EQ(last_screen(shown).find("hello"), std::string::npos);
  answer(*client, "/exit", "открыть чат: ");
  client->send("\x03");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(ChatPhaseTest, ChatListRejectedAfterRenewalLeadsBackToTheLoginScreen) {
  auto client = logged_in_client();
  ASSERT_TRUE(server_.ws().wait_for_handshakes(1));
  server_.chat_list_rejections = 2;  // the first answer and the retry after the refresh
  // The login prompt would offer a saved user name in brackets, so the missing "[" shows that the
  // saved session is no longer used.
  std::string shown = answer(*client, "r", "логин: ");
  EXPECT_EQ(shown.find("логин ["), std::string::npos) << "no default: the session file was deleted";
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  client->send("bob\r");
  ASSERT_TRUE(client->wait_for("пароль: "));
  // The chat list prompt was already shown for alice, so the wait has to start from here.
  std::size_t mark = client->output_size();
  client->send("hunter2\r");
  ASSERT_TRUE(client->wait_for("открыть чат: ", 10s, mark));
  EXPECT_NE(as_lines(client->output().substr(mark)).find("|  @alice                      |\n"), std::string::npos)
      << "the frame keeps the user name taken when the chat phase started";
  auto session = load_session_file(session_file());
  ASSERT_TRUE(session);
  // The file now belongs to bob, although the frame still shows alice.
  EXPECT_EQ(session->user, kBob);
  // The realtime channel comes back with the new token.
  ASSERT_TRUE(server_.ws().wait_for_handshakes(2, 15s));
  EXPECT_EQ(server_.ws().handshakes().back().access_token(), session->access_token);
  client->send("\x03");
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(ChatPhaseTest, RefusedRenewalEndsTheProgramAndKeepsTheSession) {
  auto client = logged_in_client();
  server_.expire_access_tokens();
  // With the access token expired and the refresh refused, no new token can be had. This ends the
  // program with code 1 and keeps the session file, whereas a list rejected after a successful
  // renewal deletes the file and leads to the login screen.
  server_.refuse_refresh = true;
  answer(*client, "r", EXIT_PROMPT);
  ASSERT_TRUE(client->wait_for_stderr("ошибка: не авторизован\n"));
  // Compared as a whole, so a repeated message or other output on stderr fails the test.
  EXPECT_EQ(client->error_output(), "ошибка: не авторизован\n");
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 1);
}

TEST_F(ChatPhaseTest, ServerGoneWhileTheListIsShownEndsWithTheNetworkError) {
  auto client = logged_in_client();
  server_.gone = true;
  // A network error on the list is fatal and gives exit code 1; on the chat screen it only fails
  // the send.
  answer(*client, "r", EXIT_PROMPT);
  ASSERT_TRUE(client->wait_for_stderr("ошибка: ошибка сети: "));
  EXPECT_TRUE(client->error_output().starts_with("ошибка: ошибка сети: ")) << client->error_output();
  client->send("\r");
  EXPECT_EQ(client->wait_exit(), 1);
}

TEST_F(ChatPhaseTest, ServerStoppedWhileTheChatScreenIsOpenFailsTheSendAndTheScreenGoesOn) {
  auto client = logged_in_client();
  answer(*client, "2", "введите текст: ");
  server_.stop();
  answer(*client, "hello", "введите текст: ");
  ASSERT_TRUE(client->wait_for_stderr("ошибка отправки: ошибка сети: ")) << client->error_output();
  EXPECT_TRUE(client->error_output().starts_with("ошибка отправки: ошибка сети: ")) << client->error_output();
  client->send("\x03");
  // The failed send leaves no trace in the exit code: Ctrl+C still ends with 0.
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST_F(ChatPhaseTest, CtrlCOnTheListAndOnTheChatScreenEndsAtOnceKeepingTheSession) {
  auto client = logged_in_client();
  client->send("\x03");
  EXPECT_EQ(client->wait_exit(), 0);
  // Ctrl+C must not stop at the exit prompt, which would wait for another key.
  EXPECT_EQ(client->output().find("Нажмите Enter"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(session_file()));

  // The next start resumes the session without the login screen.
  auto again = start_client(server_.url());
  ASSERT_TRUE(again->wait_for("открыть чат: ", 20s)) << again->output();
  // The second start finds the session file the first one left behind and needs no password.
  EXPECT_NE(again->output().find("вход по сохранённой сессии"), std::string::npos);
  answer(*again, "2", "введите текст: ");
  again->send("\x03");
  EXPECT_EQ(again->wait_exit(), 0);
  EXPECT_EQ(again->output().find("Нажмите Enter"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
}

TEST_F(ChatPhaseTest, EndOfInputOnTheListAndOnTheChatScreenEndsTheProgram) {
  // Without the end of input noticed, the list would reload and the chat screen
  // redraw for ever instead of ending.
  auto client = logged_in_client();
  // Byte 4 is Ctrl+D, which a terminal reports as the end of input when the line is empty.
  client->send("\x04");
  EXPECT_EQ(client->wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  // Checked before the second client starts, because its own list request would be counted as
  // well.
  EXPECT_EQ(server_.requests_to("GET", "/api/v1/chats").size(), 1u) << "no reload loop";

  auto again = start_client(server_.url());
  ASSERT_TRUE(again->wait_for("открыть чат: ", 20s));
  answer(*again, "2", "введите текст: ");
  again->send("\x04");
  EXPECT_EQ(again->wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
}

TEST_F(ChatPhaseTest, ControlSequencesInMessagesAreNeutralised) {
  server_.set_messages("c2", {Json{{"id", "x1"}, {"chat_id", "c2"}, {"sender_id", "u-bob"},
                                   {"text", "evil\x1b]0;pwned\x07 \x1b[2Jwipe"}}});
  auto client = logged_in_client();
  std::string screen = last_screen(answer(*client, "2", "введите текст: "));
  // Each control byte becomes U+FFFD, the bytes EF BF BD in UTF-8, and the printable rest stays.
  // Without its ESC, "[2J" is plain text.
  EXPECT_NE(screen.find("@bob[прочитано]:evil\xEF\xBF\xBD]0;pwned\xEF\xBF\xBD \xEF\xBF\xBD[2Jwipe"), std::string::npos)
      << screen;
  // Looks at everything the client ever wrote, not just the last screen.
  EXPECT_EQ(client->output().find("\x1b]0;"), std::string::npos);
  client->send("\x03");
  EXPECT_EQ(client->wait_exit(), 0);
}

}  // namespace
}  // namespace kc::test
