// The screens in-process: the chat screen, the chat list loop and the start-up
// steps against a fake messaging server on loopback, through an in-memory console.
// Expected screens are written out here in full.

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "main/chat_phase.hpp"
#include "main/server_selection.hpp"
#include "session/session.hpp"
#include "support/event_frame.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/scripted_messenger.hpp"
#include "support/memory_console.hpp"
#include "tui/chat_view.hpp"
#include "ws/event_queue.hpp"

namespace kc::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Step = MemoryConsole::Step;

const Json kAlice = {{"id", "u-alice"}, {"username", "alice"}};
const Json kBob = {{"id", "u-bob"}, {"username", "bob"}};
const Json kChat = {{"chat", {{"id", "c2"}, {"type", "group"}, {"title", "Проект"}}},
                    {"unread_count", 0},
                    {"last_message", {{"text", "готово"}}}};

constexpr std::string_view kHeader =
    "\n"
    "+-----------------------------+\n"
    "|  KALUMBAtiro console        |\n"
    "+-----------------------------+\n";

// The chat screen of "Проект" showing `messages` (their lines, then the empty line).
std::string chat_screen_of(std::string_view messages) {
  return "\f" + std::string(kHeader) +
         "|  Проект                     |\n"
         "|  чат                        |\n"
         "+-----------------------------+\n"
         "\n" +
         std::string(messages) + "введите текст: ";
}

const std::string kChatList = std::string(kHeader) +
                              "|  Чаты                       |\n"
                              "|  @alice                      |\n"  // one wider than the border, as the list frame is
                              "+-----------------------------+\n"
                              "\n"
                              "   1. Проект — готово\n"
                              "\n"
                              "номер = открыть | r = обновить | 0 = выход\n"
                              "\nоткрыть чат: ";

class ScreensTest : public testing::Test {
 protected:
  // The data directory is fixed for the process at its first use: one for all tests.
  static void SetUpTestSuite() {
    static const fs::path dir = fs::temp_directory_path() / ("kc-screens-" + std::to_string(test::process_id()));
    fs::remove_all(dir);
    test::set_environment("MESSENGER_DATA_DIR", dir);
  }
  static void TearDownTestSuite() { fs::remove_all(data_dir()); }

  void SetUp() override {
    (void)delete_session();
    server.add_user("alice", "secret", kAlice);
    server.add_user("bob", "hunter2", kBob);
    server.set_chats({kChat});
    server.set_members("c2", {Json{{"user", kBob}}});
    server.set_messages("c2", {Json{{"id", "m1"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "привет"}}});
  }

  // The chat phase as start_realtime leaves it, logged in as alice, with an
  // event queue the test can feed and a realtime channel not yet started.
  // No pauses: the tests wait for the events they need. (The leave announcement
  // that the pause on quitting lets out is checked end to end.)
  ShellContext context_on(asio::any_io_executor executor, Console& console) {
    ApiClient client(executor, server.url());
    auto [access, refresh] = server.issue_tokens("alice");
    client.set_tokens(access, refresh);
    Session session{server.url(), access, refresh, kAlice};
    return ShellContext{console,
                        std::move(client),
                        server.url(),
                        std::move(session),
                        RealtimeChannel::create(executor).channel,
                        EventReceiver(events),
                        "alice",
                        ShellPauses{.realtime_start = 0ms, .presence_flush = 0ms}};
  }

  void open_chat(const Json& item, MemoryConsole& console) {
    run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      ShellContext context = context_on(executor, console);
      co_await chat_screen(protocol::read_chat_item(item), context);
    });
    EXPECT_TRUE(console.script_done());
  }

  ScriptedMessenger server;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

TEST_F(ScreensTest, AFailedSendIsReportedAndTheScreenGoesOn) {
  server.fail_sends = true;
  MemoryConsole console({MemoryConsole::line("ответ"), MemoryConsole::line("0")});
  open_chat(kChat, console);
  const std::string screen = chat_screen_of("@bob[прочитано]:привет\n\n");
  EXPECT_EQ(console.out(), screen + screen);
  EXPECT_EQ(console.err(), "ошибка отправки: сервер занят\n");
}

TEST_F(ScreensTest, ASendAfterTheServerStoppedFailsAtOnceAndTheScreenGoesOn) {
  MemoryConsole console({[&] {
                           server.stop();
                           return std::string("ответ");
                         },
                         MemoryConsole::line("0")});
  const auto started = std::chrono::steady_clock::now();
  open_chat(kChat, console);
  // A refused connection is an answer: nothing waits for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const std::string screen = chat_screen_of("@bob[прочитано]:привет\n\n");
  EXPECT_EQ(console.out(), screen + screen);
  EXPECT_TRUE(console.err().starts_with("ошибка отправки: ошибка сети: ")) << console.err();
  EXPECT_EQ(console.err().find('\n'), console.err().size() - 1) << console.err();
}

TEST_F(ScreensTest, FailedMembersRequestFallsBackToTheItemsOwnMembers) {
  server.fail_members = true;
  server.set_members("c2", {Json{{"user", {{"id", "u-carol"}, {"username", "from-server"}}}}});
  server.set_messages("c2", {Json{{"id", "m1"}, {"chat_id", "c2"}, {"sender_id", "u-carol"}, {"text", "hi"}}});
  Json item = kChat;
  item["members"] = Json::array({Json{{"user", {{"id", "u-carol"}, {"username", "carol"}}}}});
  MemoryConsole console({MemoryConsole::line("0")});
  open_chat(item, console);
  EXPECT_EQ(console.out(), chat_screen_of("@carol[прочитано]:hi\n\n"));
  EXPECT_EQ(console.err(), "");
}

TEST_F(ScreensTest, HistoryFailingOnEntryShowsNoMessagesAndInputStillWorks) {
  server.fail_history = true;
  MemoryConsole console({MemoryConsole::line("  первое  "), MemoryConsole::line("/BACK")});
  open_chat(kChat, console);
  EXPECT_EQ(console.out(), chat_screen_of("сообщений пока нет\n\n") +
                               chat_screen_of("@alice[не прочитано]:первое\n\n"));
  EXPECT_EQ(console.err(), "");
  auto sends = server.requests_to("POST", "/api/v1/chats/c2/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body, R"({"text":"первое"})");
}

TEST_F(ScreensTest, AFailedReloadAfterASendKeepsTheOldList) {
  server.send_answer_has_id = false;  // every send is followed by a reload
  MemoryConsole console({[&]() -> std::string {
                           server.fail_history = true;  // the reload after this send fails
                           return "ещё";
                         },
                         MemoryConsole::line("0")});
  open_chat(kChat, console);
  const std::string screen = chat_screen_of("@bob[прочитано]:привет\n\n");
  EXPECT_EQ(console.out(), screen + screen);
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(server.requests_to("GET", "/api/v1/chats/c2/messages*").size(), 2u);
}

// A burst arriving from another thread while a line is typed and sent: the send
// goes through, the next screen shows every message once, and applying the
// burst costs time in proportion to its size.
TEST_F(ScreensTest, ABurstOfAHundredThousandEventsWhileTheUserTypesIsShownWhole) {
  constexpr int kBurst = 100'000;
  std::thread producer;
  MemoryConsole console({[&] {
                           producer = std::thread([&] {
                             for (int i = 0; i < kBurst; ++i) {
                               const std::string n = std::to_string(i);
                               events->send(test::event_frame("message.new", Json{{"id", "b" + n},
                                                                        {"chat_id", "c2"},
                                                                        {"sender_id", "u-bob"},
                                                                        {"text", "e" + n}}));
                             }
                           });
                           return std::string("ответ");
                         },
                         [&] {
                           producer.join();
                           return std::string();  // an empty line redraws the screen
                         },
                         MemoryConsole::line("0")});
  const auto started = std::chrono::steady_clock::now();
  open_chat(kChat, console);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  EXPECT_EQ(server.requests_to("POST", "/api/v1/chats/c2/messages").size(), 1u);
  const std::string& out = console.out();
  // The next screen ends with the newest messages of the burst, in order.
  const std::string last_screen = out.substr(out.rfind('\f'));
  std::string expected_tail;
  for (int i = kBurst - static_cast<int>(MESSAGES_SHOWN); i < kBurst; ++i) {
    expected_tail += "@bob[прочитано]:e" + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(last_screen.ends_with("\n" + expected_tail + "\nвведите текст: "))
      << last_screen.substr(last_screen.size() - std::min<std::size_t>(last_screen.size(), 300));
  EXPECT_EQ(console.err(), "");
}

TEST_F(ScreensTest, EventsThatArrivedBeforeTheFirstRedrawAreShownOnIt) {
  events->send(test::event_frame("message.new", Json{{"id", "m2"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "раньше"}}));
  events->send(test::event_frame("message.new", Json{{"id", "x"}, {"chat_id", "other"}, {"sender_id", "u-bob"}, {"text", "не здесь"}}));
  MemoryConsole console({[&]() -> std::string {
                           events->send(test::event_frame("message.edited", Json{{"id", "m1"}, {"chat_id", "c2"},
                                                                       {"sender_id", "u-bob"}, {"text", "исправлено"}}));
                           return "";
                         },
                         MemoryConsole::line("0")});
  open_chat(kChat, console);
  EXPECT_EQ(console.out(), chat_screen_of("@bob[прочитано]:привет\n@bob[прочитано]:раньше\n\n") +
                               chat_screen_of("@bob[прочитано]:исправлено\n@bob[прочитано]:раньше\n\n"));
}

TEST_F(ScreensTest, AChatListRejectedAfterRenewalLeadsToTheLoginScreenAndBack) {
  ASSERT_TRUE(save_session(Session{server.url(), "a", "r", kAlice}).ok());
  server.chat_list_rejections = 2;  // the first answer and the retry after the refresh
  std::optional<Session> saved_after_login;
  MemoryConsole console({MemoryConsole::line("bob"), MemoryConsole::line("hunter2"), [&]() -> std::string {
                           saved_after_login = load_session();
                           // Quit once the restarted channel is live.
                           EXPECT_TRUE(server.ws().wait_for_session_frames(0, 1));
                           return "0";
                         }});
  Status outcome = run_async([&](asio::any_io_executor executor) -> asio::awaitable<Status> {
    ShellContext context = context_on(executor, console);
    co_return co_await chat_list_loop(context);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  const std::string url = server.url();
  const std::string login_screen = std::string(kHeader) + "|  Вход                       |\n" + "|  " + url +
                                   std::string(27 - url.size(), ' ') + " |\n" +
                                   "+-----------------------------+\n"
                                   "логин: пароль: \n"
                                   "Вход выполнен\n";
  // No default login name: the session file was deleted before the login screen.
  // The list keeps the user name taken when the chat phase started.
  EXPECT_EQ(console.out(), login_screen + kChatList);
  EXPECT_EQ(console.err(), "");
  ASSERT_TRUE(saved_after_login);
  EXPECT_EQ(saved_after_login->user, kBob);
  EXPECT_FALSE(load_session()) << "quitting logs out";
  // The realtime channel came back with the new token.
  ASSERT_EQ(server.ws().handshakes().size(), 1u);
  EXPECT_EQ(server.ws().handshakes()[0].access_token(), saved_after_login->access_token);
}

TEST_F(ScreensTest, ANetworkFailureDuringTheSessionCheckDeletesTheSession) {
  ASSERT_TRUE(save_session(Session{server.url(), "a", "r", kAlice}).ok());
  server.gone = true;
  MemoryConsole console({});
  auto restored = run_async([&](asio::any_io_executor executor) -> asio::awaitable<Result<std::optional<Session>>> {
    ApiClient client(executor, server.url());
    co_return co_await restore_session(client, load_session(), console);
  });
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(*restored);
  const std::string prefix = "сессия недействительна: ошибка сети: ";
  EXPECT_EQ(console.err().substr(0, prefix.size()), prefix) << console.err();
  EXPECT_EQ(console.err().back(), '\n');
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(ScreensTest, ASessionOfAnotherServerIsResumedOnTheLocalOneKeepingItsUrl) {
  std::unique_ptr<ScriptedMessenger> local;
  try {
    local = std::make_unique<ScriptedMessenger>(8080);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 8080 is taken on this machine";
  }
  local->add_user("alice", "secret", kAlice);
  auto [access, refresh] = local->issue_tokens("alice");
  const std::string elsewhere = "http://127.0.0.2:1";  // refused at once, names no local host
  ASSERT_TRUE(save_session(Session{elsewhere, access, refresh, Json("stale")}).ok());

  MemoryConsole console({});
  auto resumed = run_async([&](asio::any_io_executor executor) -> asio::awaitable<Result<std::optional<Session>>> {
    std::optional<Session> saved = load_session();
    // No pause between the unanswered probes of the first candidate.
    Result<SelectedServer> selected =
        co_await select_server(executor, resolve_server_url(saved->server_url), console, 0ms);
    if (!selected) co_return std::move(selected).error();
    co_return co_await restore_session(selected->client, std::move(saved), console);
  });
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  ASSERT_TRUE(*resumed);
  EXPECT_EQ((*resumed)->server_url, elsewhere);
  EXPECT_EQ((*resumed)->user, kAlice);
  EXPECT_EQ(load_session()->server_url, elsewhere);
  EXPECT_EQ(console.out(), "подключение к " + elsewhere + " ...\nнет ответа от " + elsewhere +
                               "\nподключение к http://localhost:8080 ...\nсервер доступен\n");
}

}  // namespace
}  // namespace kc::test
