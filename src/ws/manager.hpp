#pragma once
// The realtime channel: one WebSocket connection with silent reconnection,
// presence announcements and the hand-over of inbound events to the shell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"
#include "ws/event.hpp"

namespace kc {

inline constexpr std::string_view WS_PATH = "/api/v1/ws?access_token=";
inline constexpr std::chrono::seconds RECONNECT_INITIAL_DELAY{1};
inline constexpr std::chrono::seconds RECONNECT_MAX_DELAY{30};

// ws:// or wss:// form of the server URL + WS_PATH + the token, unescaped.
std::string build_ws_url(std::string_view server_url, std::string_view access_token);

struct WsOptions {
  // Extra trust anchors (PEM) on top of the built-in roots; only tests set this.
  std::string extra_trust_anchors_pem;
};

class EventChannel;

// The shell's end of the event channel.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventChannel> channel);
  ~EventReceiver();
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;

  // The next waiting event, without waiting for one.
  std::optional<WsEvent> try_receive();
  // Waits up to `timeout` for the next event (tests and tools; the shell never waits).
  std::optional<WsEvent> receive_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<EventChannel> channel_;
};

class WsManager {
 public:
  struct Created;
  // A stopped manager and the receiving end of its event channel. Background
  // tasks run on `executor` (the worker threads).
  static Created create(boost::asio::any_io_executor executor, WsOptions options = {});

  // Stops the current connection task and spawns a new one. Returns at once.
  void start(std::string server_url, std::string access_token);
  // Clears the current run flag and empties the sender slot if it is free. Never waits.
  void stop();
  // Queues one envelope on the live session, if any.
  boost::asio::awaitable<void> send_event(std::string event_type, Json payload);
  // "presence.inactive" with "reason" = "console_exit".
  boost::asio::awaitable<void> send_presence_inactive();
  // The same announcement, then waits until the session's writer has sent it, at
  // most `limit`; no wait when no session is live. For an exit that cannot pause.
  boost::asio::awaitable<void> send_presence_inactive_and_flush(std::chrono::milliseconds limit);

  struct Impl;
  explicit WsManager(std::shared_ptr<Impl> impl);
  // Stops the tasks: once the last holder is gone nobody could stop them.
  ~WsManager();
  WsManager(const WsManager&) = delete;
  WsManager& operator=(const WsManager&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WsManager::Created {
  std::shared_ptr<WsManager> manager;
  EventReceiver events;
};

// Longest wait, after Ctrl+C, for the leave announcement to go out before the
// process ends; normally it is sent within a millisecond.
inline constexpr std::chrono::milliseconds CTRL_C_SEND_LIMIT{200};

// Installs a Ctrl+C listener at once and waits on `executor` (a worker thread)
// for Ctrl+C; then announces leaving, stops the manager, restores the terminal
// and ends the process with exit code 0. Without a listener it does nothing.
void spawn_ctrl_c_watcher(boost::asio::any_io_executor executor, std::shared_ptr<WsManager> manager);

}  // namespace kc
