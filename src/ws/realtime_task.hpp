#pragma once
// One connection task per RealtimeChannel::start: it connects, serves the live
// session (reader, writer, pinger) and reconnects, all on its own strand. Its
// member functions are defined by role: the reconnecting loop and the shutdown
// in realtime_task.cpp, one attempt in connect_attempt.cpp, the live session in
// realtime_session.cpp.
//
// Shutdown order. RealtimeChannel::stop (also called by start and by the
// destructor) takes the task out of the channel, so nothing more is queued on
// it, and calls RealtimeTask::stop, which
//   1. marks the task stopped under its gate: from that moment no inbound
//      frame is forwarded to the event queue;
//   2. posts abort() to the strand and returns without waiting;
// then, on the strand, abort()
//   3. cancels name resolution, the connect deadline, the back-off wait and the
//      writer's wait, and closes the socket, so a pending connect, TLS or
//      WebSocket handshake, read or write completes at once;
// and the connection coroutine, which looks at the mark after every wait (a
// token renewal is not cut short: the server may have rotated the pair already,
// and the client must hear the new one),
//   4. drops the outgoing queue, wakes the writer so that it ends, reports
//      TaskEnded and ends; the stream and its TLS context go with the last of
//      the two coroutines.
// A stopped task holds no sender slot to empty: the channel's only slot is
// its pointer to the newest task, which only start and stop change.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/proxy.hpp"
#include "net/token_source.hpp"
#include "net/url.hpp"
#include "ws/event_queue.hpp"
#include "ws/one_shot_signal.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {

// One queued text; `on_sent` (optional) is raised once the writer has sent it.
struct OutgoingText {
  std::string text;
  std::shared_ptr<OneShotSignal> on_sent;
};

class RealtimeTask : public std::enable_shared_from_this<RealtimeTask> {
 public:
  using error_code = boost::system::error_code;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using KeepAliveClock = boost::asio::steady_timer::clock_type;
  using Addresses = boost::asio::ip::tcp::resolver::results_type;

  // `tokens` null: `fixed_token` for every attempt, never renewed.
  RealtimeTask(const boost::asio::any_io_executor& executor, std::string server_url, std::string fixed_token,
               std::shared_ptr<net::TokenSource> tokens, std::shared_ptr<EventQueue> events, RealtimeOptions options);

  void launch();
  // Any thread; never waits.
  void stop();
  // Any thread. Dropped unless a session is live when the strand gets to it.
  void enqueue(std::string text, std::shared_ptr<OneShotSignal> on_sent);

 private:
  // realtime_task.cpp: the reconnecting loop and its shutdown.
  static boost::asio::awaitable<void> run(std::shared_ptr<RealtimeTask> self);
  bool is_stopped() const;
  void report(RealtimeReport::Kind kind, error_code error = {}, std::chrono::milliseconds delay = {}) const;
  void abort();
  // The newest access token the client holds.
  std::string current_token() const { return tokens_ ? tokens_->access_token() : fixed_token_; }

  // connect_attempt.cpp: one attempt and, when it connects, its session.
  boost::asio::awaitable<error_code> attempt(const std::string& token, bool& had_session);
  template <class Ws>
  boost::asio::awaitable<error_code> connect_and_serve(std::shared_ptr<Ws> ws, const net::RequestUrl& url,
                                                       const Addresses& addresses, bool& had_session);
  template <class Ws>
  boost::asio::awaitable<error_code> connect(Ws& ws, const net::RequestUrl& url, const Addresses& addresses);
  void on_connect_deadline();
  error_code attempt_error(error_code ec) const;

  // realtime_session.cpp: the live session on a connected stream (PlainWs or
  // TlsWs), its writer, keep-alive and hand-over of inbound events. serve sends
  // the presence announcement first, then reads inbound frames until the
  // connection ends or the task is stopped. Strand.
  template <class Ws>
  boost::asio::awaitable<error_code> serve(std::shared_ptr<Ws> ws);
  template <class Ws>
  static boost::asio::awaitable<void> write_loop(std::shared_ptr<RealtimeTask> self, std::shared_ptr<Ws> ws,
                                                 std::uint64_t session);
  static void settle(OutgoingText& item);
  void drop_queue();
  void note_inbound();
  void arm_keep_alive(std::uint64_t session, KeepAliveClock::time_point at);
  void on_keep_alive(std::uint64_t session);
  void forward(std::string_view text);

  Strand strand_;
  const std::string server_url_;
  const std::string fixed_token_;
  const std::shared_ptr<net::TokenSource> tokens_;
  const std::shared_ptr<EventQueue> events_;
  const RealtimeOptions options_;

  mutable std::mutex gate_;
  bool stopped_ = false;  // guarded by gate_

  // Touched on the strand only.
  boost::asio::ip::tcp::resolver resolver_;
  std::optional<net::ProxyServer> proxy_;  // the current attempt's, when it goes through one
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer back_off_;
  boost::asio::steady_timer writer_wake_;
  boost::asio::steady_timer keep_alive_;
  std::function<void()> close_stream_;  // closes the current attempt's socket
  bool attempt_timed_out_ = false;
  bool live_ = false;  // connected, presence queued, writing possible
  std::uint64_t sessions_ = 0;  // sessions begun so far; the writer's ticket
  // The keep-alive of the session being served.
  bool serving_ = false;
  KeepAliveClock::time_point last_inbound_;
  bool ping_sent_ = false;      // since the last inbound frame
  bool ping_due_ = false;       // for the writer to send
  bool idle_expired_ = false;   // the keep-alive dropped the connection
  std::deque<OutgoingText> queue_;
};

}  // namespace kc
