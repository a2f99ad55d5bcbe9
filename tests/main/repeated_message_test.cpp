// A message the chat screen already shows is not shown again when a realtime
// "message.new" for it arrives later: in-process against the fake messaging
// server, through the in-memory console.

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "main/chat_phase.hpp"
#include "session/session.hpp"
#include "support/event_frame.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/scripted_messenger.hpp"
#include "support/memory_console.hpp"
#include "ws/event_queue.hpp"

namespace kc::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const Json kAlice = {{"id", "u-alice"}, {"username", "alice"}};
const Json kBob = {{"id", "u-bob"}, {"username", "bob"}};
const Json kChat = {{"chat", {{"id", "c2"}, {"type", "group"}, {"title", "Проект"}}}, {"unread_count", 0}};
const Json kFirst = {{"id", "m1"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "привет"}};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The message lines of the last chat screen drawn, up to its prompt.
std::string last_chat_screen(const std::string& out) {
  auto frame_end = out.rfind("|  чат ");
  if (frame_end == std::string::npos) return {};
  auto lines = out.find("\n\n", frame_end);
  auto prompt = out.find("введите текст: ", frame_end);
  if (lines == std::string::npos || prompt == std::string::npos) return {};
  return out.substr(lines + 2, prompt - lines - 2);
}

class RepeatedMessageTest : public testing::Test {
 protected:
  // The data directory is fixed for the process at its first use.
  static void SetUpTestSuite() {
    static const fs::path dir = fs::temp_directory_path() / ("kc-repeated-" + std::to_string(process_id()));
    set_environment("MESSENGER_DATA_DIR", dir);
  }

  void SetUp() override {
    server.add_user("alice", "secret", kAlice);
    server.add_user("bob", "hunter2", kBob);
    server.set_chats({kChat});
    server.set_members("c2", {Json{{"user", kBob}}});
    server.set_messages("c2", {kFirst});
  }

  // Logged in as alice, with an event queue the test feeds and a realtime
  // channel that is never started.
  ShellContext context_on(asio::any_io_executor executor, Console& console) {
    ApiClient client(executor, server.url());
    auto [access, refresh] = server.issue_tokens("alice");
    client.set_tokens(access, refresh);
    Session session{server.url(), access, refresh, kAlice};
    return ShellContext{console,       std::move(client), server.url(), std::move(session),
                        RealtimeChannel::create(executor).channel, EventReceiver(events), "alice"};
  }

  ScriptedMessenger server;
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

TEST_F(RepeatedMessageTest, AMessageAnnouncedWhileOnTheChatListShowsOnceWhenItsChatOpens) {
  const Json bobs = {{"id", "m2"}, {"chat_id", "c2"}, {"sender_id", "u-bob"}, {"text", "пока ты был в списке"}};
  MemoryConsole console({[&]() -> std::string {
                           // Bob writes while alice looks at the list: the server stores
                           // the message and announces it.
                           server.set_messages("c2", {kFirst, bobs});
                           events->send(test::event_frame("message.new", bobs));
                           return "1";
                         },
                         MemoryConsole::line("0"), MemoryConsole::line("0")});
  Status outcome = run_async([&](asio::any_io_executor executor) -> asio::awaitable<Status> {
    ShellContext context = context_on(executor, console);
    co_return co_await chat_list_loop(context);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_TRUE(console.script_done());
  EXPECT_EQ(last_chat_screen(console.out()), "@bob[прочитано]:привет\n@bob[прочитано]:пока ты был в списке\n\n")
      << console.out();
  EXPECT_EQ(count_of(console.out(), "пока ты был в списке"), 1u) << console.out();
}

TEST_F(RepeatedMessageTest, AnOwnMessageAnnouncedAfterItsSendAnswerShowsOnceAndLaterEditsStillApply) {
  MemoryConsole console({MemoryConsole::line("моё сообщение"),
                         [&]() -> std::string {
                           // A server that also announces the sender's own message.
                           Json sent = server.messages("c2").back();
                           events->send(test::event_frame("message.new", sent));
                           sent["text"] = "моё, исправленное";
                           events->send(test::event_frame("message.edited", sent));
                           return "";
                         },
                         MemoryConsole::line("0")});
  run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    ShellContext context = context_on(executor, console);
    co_await chat_screen(protocol::read_chat_item(kChat), context);
  });
  EXPECT_TRUE(console.script_done());
  EXPECT_EQ(last_chat_screen(console.out()), "@bob[прочитано]:привет\n@alice[не прочитано]:моё, исправленное\n\n")
      << console.out();
  EXPECT_EQ(count_of(console.out(), "@alice["), 2u) << "one line on each of the two screens after the send\n"
                                                     << console.out();
}

}  // namespace
}  // namespace kc::test
