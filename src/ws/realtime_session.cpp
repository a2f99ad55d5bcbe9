// The live session of a connection task: the reader that hands inbound events
// to the shell, the single writer of queued texts and pings, and the keep-alive
// that pings a quiet server and drops a silent one.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <utility>

#include "ws/coroutines.hpp"
#include "ws/realtime_task.hpp"
#include "ws/websocket_streams.hpp"

namespace kc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

void RealtimeTask::enqueue(std::string text, std::shared_ptr<OneShotSignal> on_sent) {
  asio::post(strand_, [self = shared_from_this(), item = OutgoingText{std::move(text), std::move(on_sent)}]() mutable {
    if (!self->live_ || self->is_stopped()) {
      settle(item);
      return;
    }
    self->queue_.push_back(std::move(item));
    self->writer_wake_.cancel();
  });
}

// A text that will never be sent: whoever waits for it need not wait longer.
void RealtimeTask::settle(OutgoingText& item) {
  if (item.on_sent) item.on_sent->raise();
}

// Strand. Drops every text still waiting.
void RealtimeTask::drop_queue() {
  for (OutgoingText& item : queue_) settle(item);
  queue_.clear();
}

template <class Ws>
asio::awaitable<error_code> RealtimeTask::serve(std::shared_ptr<Ws> ws) {
  live_ = true;
  const std::uint64_t session = ++sessions_;
  report(RealtimeReport::Kind::SessionStarted);
  queue_.push_back(OutgoingText{protocol::encode_event(protocol::PresenceActive{"console"}), nullptr});
  asio::co_spawn(strand_, write_loop(shared_from_this(), ws, session), rethrow);

  // Pongs and other control frames count as signs of life too.
  ws->control_callback([this](websocket::frame_type, beast::string_view) { note_inbound(); });
  note_inbound();
  idle_expired_ = false;
  ping_due_ = false;
  serving_ = true;
  arm_keep_alive(session, last_inbound_ + options_.idle_timeout / 2);

  error_code ended;
  beast::flat_buffer buffer;
  for (;;) {
    // Piece by piece, so that a long message arriving slowly is still a sign of life.
    auto [ec, size] = co_await ws->async_read_some(buffer, 0, use_result);
    if (ec) {
      ended = idle_expired_ ? make_error_code(beast::error::timeout) : ec;
      break;
    }
    note_inbound();
    if (!ws->is_message_done()) continue;
    if (ws->got_text()) {
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      forward(text);
    }
    buffer.consume(buffer.size());
    if (is_stopped()) break;
  }
  serving_ = false;
  keep_alive_.cancel();
  ws->control_callback();
  live_ = false;
  drop_queue();
  writer_wake_.cancel();
  // Closing also ends a write still in flight. No Close frame is sent.
  if (close_stream_) close_stream_();
  co_return ended;
}

// Strand. Sends the queued texts in order, one frame each, while the session is live.
template <class Ws>
asio::awaitable<void> RealtimeTask::write_loop(std::shared_ptr<RealtimeTask> self, std::shared_ptr<Ws> ws,
                                               std::uint64_t session) {
  // A writer whose write outlived its session must not take the next session's texts.
  while (self->live_ && self->sessions_ == session) {
    if (self->ping_due_) {
      self->ping_due_ = false;
      auto [ec] = co_await ws->async_ping({}, use_result);
      // A failed ping leaves the silence to the keep-alive, which ends the session.
      if (ec) break;
      continue;
    }
    if (self->queue_.empty()) {
      self->writer_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await self->writer_wake_.async_wait(use_result);
      continue;
    }
    OutgoingText item = std::move(self->queue_.front());
    self->queue_.pop_front();
    auto [ec, written] = co_await ws->async_write(asio::buffer(item.text), use_result);
    if (ec) {
      settle(item);
      // Texts queued after a failed write are never sent; the read side goes on.
      if (self->sessions_ == session) {
        self->live_ = false;
        self->drop_queue();
      }
      break;
    }
    if (item.on_sent) item.on_sent->raise();
  }
}

// Strand. Any inbound frame, data or control.
void RealtimeTask::note_inbound() {
  last_inbound_ = KeepAliveClock::now();
  ping_sent_ = false;
}

// Strand. One timer per session instead of one per frame: it wakes at the
// moment the silence would reach half the idle bound (a ping is due) or the
// whole bound (the connection is dropped), whichever comes next.
void RealtimeTask::arm_keep_alive(std::uint64_t session, KeepAliveClock::time_point at) {
  if (options_.idle_timeout <= std::chrono::milliseconds::zero()) return;  // no idle bound
  keep_alive_.expires_at(at);
  keep_alive_.async_wait([weak = weak_from_this(), session](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_keep_alive(session);
  });
}

void RealtimeTask::on_keep_alive(std::uint64_t session) {
  if (!serving_ || sessions_ != session || is_stopped()) return;
  const auto half = options_.idle_timeout / 2;
  const auto silent = KeepAliveClock::now() - last_inbound_;
  if (silent >= options_.idle_timeout) {
    idle_expired_ = true;
    if (close_stream_) close_stream_();
    return;
  }
  if (silent >= half && !ping_sent_) {
    ping_sent_ = true;
    ping_due_ = true;
    writer_wake_.cancel();
  }
  arm_keep_alive(session, last_inbound_ + (silent >= half ? options_.idle_timeout : half));
}

// Hands an inbound event to the shell unless the task has been stopped: the
// gate makes "stopped" and "forwarded" exclude each other.
void RealtimeTask::forward(std::string_view text) {
  std::lock_guard lock(gate_);
  if (!stopped_) events_->send(text);
}

// The two streams connect_attempt.cpp serves.
template asio::awaitable<error_code> RealtimeTask::serve<PlainWs>(std::shared_ptr<PlainWs> ws);
template asio::awaitable<error_code> RealtimeTask::serve<TlsWs>(std::shared_ptr<TlsWs> ws);

}  // namespace kc
