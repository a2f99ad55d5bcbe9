#pragma once
// The realtime channel: one WebSocket connection with silent reconnection,
// presence announcements and the hand-over of inbound events to the shell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/proxy.hpp"
#include "net/token_source.hpp"
#include "util/json.hpp"
#include "protocol/events.hpp"

namespace kc {

inline constexpr std::chrono::milliseconds RECONNECT_INITIAL_DELAY{1'000};
inline constexpr std::chrono::milliseconds RECONNECT_MAX_DELAY{30'000};
// Name resolution, TCP connect and both handshakes of one attempt together.
inline constexpr std::chrono::milliseconds WS_CONNECT_TIMEOUT{6'000};
// A connection from which nothing arrived for this long counts as lost; a ping
// goes out after half of it, so a live server's pong keeps the connection.
inline constexpr std::chrono::milliseconds WS_IDLE_TIMEOUT{30'000};

// ws:// or wss:// form of the server URL + the realtime path, with the token, unescaped, in its query.
std::string build_ws_url(std::string_view server_url, std::string_view access_token);

// Why an attempt, a session or a connection task ended, where neither Asio nor
// Beast has a code of its own for it.
enum class WsError {
  invalid_url = 1,   // the derived URL is not an absolute ws or wss URL
  unusable_token,    // empty, or white space or control characters in it
  connect_timeout,   // the attempt ran past its connect bound
  stopped,           // WsManager::stop or a newer start ended the task
  unauthorized,      // the server refused the upgrade with 401: the token is no longer good
  renewal_refused,   // the server refused to renew the token pair: no token will do
};
const boost::system::error_category& ws_error_category();
boost::system::error_code make_error_code(WsError error);

// What the channel tells an observer; it never tells the user anything.
struct WsReport {
  enum class Kind {
    AttemptFailed,  // `error`: why no session came about
    SessionStarted,
    SessionEnded,   // `error`: why the session ended
    BackOff,        // `delay`: the wait before the next attempt
    TaskEnded,      // `error`: WsError::stopped, unusable_token or renewal_refused
  };
  Kind kind;
  boost::system::error_code error;
  std::chrono::milliseconds delay{0};
};

struct WsOptions {
  std::chrono::milliseconds reconnect_initial_delay = RECONNECT_INITIAL_DELAY;
  std::chrono::milliseconds reconnect_max_delay = RECONNECT_MAX_DELAY;
  std::chrono::milliseconds connect_timeout = WS_CONNECT_TIMEOUT;
  std::chrono::milliseconds idle_timeout = WS_IDLE_TIMEOUT;
  // Extra trust anchors (PEM) on top of the built-in roots; only tests set this.
  std::string extra_trust_anchors_pem;
  // The HTTP proxy for each attempt, reached with a CONNECT tunnel for ws and
  // wss alike; empty: direct. The program passes net::system_proxy().
  net::FindProxy find_proxy;
  // Called on the connection's strand for every report; empty in the program.
  std::function<void(const WsReport&)> observer;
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
  std::optional<protocol::Event> try_receive();
  // Replaces `into` with every waiting event, oldest first, without waiting.
  void receive_all(std::vector<protocol::Event>& into);
  // Waits up to `timeout` for the next event (tests and tools; the shell never waits).
  std::optional<protocol::Event> receive_for(std::chrono::milliseconds timeout);
  // As receive_all, after waiting up to `timeout` for at least one (tests and tools).
  void receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<EventChannel> channel_;
};

class WsManager {
 public:
  struct Created;
  // A stopped manager and the receiving end of its event channel. Background
  // tasks run on `executor` (the worker threads).
  static Created create(boost::asio::any_io_executor executor, WsOptions options = {});

  // Stops the current connection task and starts a new one. Returns at once.
  // Every attempt, reconnections included, takes the newest access token from
  // `tokens`. When the server refuses one with 401, the task asks `tokens` for
  // a renewal and tries again at once with the newer token; when the renewal
  // is refused, the task ends (WsError::renewal_refused); when it gets no
  // answer, the back-off goes on as after any other failure.
  void start(std::string server_url, std::shared_ptr<net::TokenSource> tokens);
  // The same with one fixed token, which nothing renews: a 401 is then a
  // failure like any other.
  void start(std::string server_url, std::string access_token);
  // Ends the current connection task: whatever it waits for (name resolution,
  // connect, a handshake, the back-off, a read or a write) is cancelled, nothing
  // more is queued and no frame read from now on is forwarded. Never waits. A
  // token renewal under way is left to finish, since the server may already
  // have rotated the pair; the task ends after it.
  void stop();
  // Queues one envelope on the live session, if any; never waits for the network.
  boost::asio::awaitable<void> send_event(protocol::Event event);
  // "presence.inactive" with "reason" = "console_exit".
  boost::asio::awaitable<void> send_presence_inactive();
  // The same announcement, then waits until the session's writer has sent it, at
  // most `limit`; no wait when no session is live. For an exit that cannot pause.
  boost::asio::awaitable<void> send_presence_inactive_and_flush(std::chrono::milliseconds limit);

  struct Impl;
  explicit WsManager(std::shared_ptr<Impl> impl);
  // Stops the task: once the last holder is gone nobody could stop it.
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
// for Ctrl+C; then announces leaving, stops the manager and calls `end_process`,
// which belongs to the layer that started the watcher and never returns.
// Without a listener it does nothing.
void spawn_ctrl_c_watcher(boost::asio::any_io_executor executor, std::shared_ptr<WsManager> manager,
                          std::function<void()> end_process);

}  // namespace kc

template <>
struct boost::system::is_error_code_enum<kc::WsError> : std::true_type {};
