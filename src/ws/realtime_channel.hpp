#pragma once
// The realtime channel: one WebSocket connection with silent reconnection,
// presence announcements and the hand-over of inbound events to the shell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "net/token_source.hpp"
#include "util/json.hpp"
#include "protocol/events.hpp"
#include "ws/event_receiver.hpp"
#include "ws/realtime_error.hpp"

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

// What the channel tells an observer; it never tells the user anything.
struct RealtimeReport {
  enum class Kind {
    AttemptFailed,  // `error`: why no session came about
    SessionStarted,
    SessionEnded,   // `error`: why the session ended
    BackOff,        // `delay`: the wait before the next attempt
    TaskEnded,      // `error`: RealtimeError::stopped, unusable_token or renewal_refused
  };
  Kind kind;
  boost::system::error_code error;
  std::chrono::milliseconds delay{0};
};

struct RealtimeOptions {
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
  std::function<void(const RealtimeReport&)> observer;
};

class EventQueue;

class RealtimeChannel {
 public:
  struct Created;
  // A stopped channel and the receiving end of its event queue. Background
  // tasks run on `executor` (the worker threads). Inbound events go to `events`,
  // a fresh queue when none is given; tests pass their own to wait on it.
  static Created create(boost::asio::any_io_executor executor, RealtimeOptions options = {},
                        std::shared_ptr<EventQueue> events = nullptr);

  // Stops the current connection task and starts a new one. Returns at once.
  // Every attempt, reconnections included, takes the newest access token from
  // `tokens`. When the server refuses one with 401, the task asks `tokens` for
  // a renewal and tries again at once with the newer token; when the renewal
  // is refused, the task ends (RealtimeError::renewal_refused); when it gets no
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
  // Queues one envelope on the live session, if any; never waits.
  void send_event(const protocol::Event& event);
  // "presence.inactive" with "reason" = "console_exit".
  void send_presence_inactive();
  // The same announcement, then waits until the session's writer has sent it, at
  // most `limit`; no wait when no session is live. For an exit that cannot pause.
  boost::asio::awaitable<void> send_presence_inactive_and_flush(std::chrono::milliseconds limit);

  struct Impl;
  explicit RealtimeChannel(std::shared_ptr<Impl> impl);
  // Stops the task: once the last holder is gone nobody could stop it.
  ~RealtimeChannel();
  RealtimeChannel(const RealtimeChannel&) = delete;
  RealtimeChannel& operator=(const RealtimeChannel&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

struct RealtimeChannel::Created {
  std::shared_ptr<RealtimeChannel> channel;
  EventReceiver events;
};

}  // namespace kc
