#pragma once
// The chat phase of the main flow: the realtime channel, the chat list loop and
// the chat screen, from the first chat list until the user quits.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "util/error.hpp"
#include "main/entry.hpp"
#include "main/server_selection.hpp"
#include "session/session.hpp"
#include "tui/chat_view.hpp"
#include "tui/console.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {

inline constexpr std::chrono::milliseconds REALTIME_START_PAUSE{500};
inline constexpr std::chrono::milliseconds PRESENCE_FLUSH_PAUSE{200};

// The shell's fixed pauses; tests shorten them.
struct ShellPauses {
  // After each start of the realtime channel, so it can connect before the next screen.
  std::chrono::milliseconds realtime_start = REALTIME_START_PAUSE;
  // On quitting, between queueing the leave announcement and stopping the channel.
  std::chrono::milliseconds presence_flush = PRESENCE_FLUSH_PAUSE;
};

struct ShellContext {
  Console& console;
  ApiClient client;
  std::string server_url;
  Session session;  // the login; its tokens as the chat phase began (the client holds the newest)
  std::shared_ptr<RealtimeChannel> realtime;
  EventReceiver events;
  std::string user_name;  // taken once, when the chat phase starts
  ShellPauses pauses;
};

// The state of one visit to a chat.
struct OpenChat {
  std::string chat_id;
  std::string title;
  std::string own_user_id;
  std::vector<protocol::Member> members;
  UserNames names;
  std::vector<protocol::Message> messages;
};

// "0", or "/exit" and "/back" in any mix of ASCII letter case.
bool is_back_command(std::string_view answer);

boost::asio::awaitable<ShellContext> start_realtime(const Runtime& runtime, SelectedServer selected,
                                                    Session session, ShellPauses pauses = {});
boost::asio::awaitable<Status> chat_list_loop(ShellContext& context);
boost::asio::awaitable<void> chat_screen(const protocol::ChatItem& item, ShellContext& context);

void discard_pending_events(EventReceiver& events);
std::vector<protocol::Event> collect_pending_events(EventReceiver& events);

}  // namespace kc
