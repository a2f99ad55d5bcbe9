#pragma once
// One realtime connection after its upgrade: subscribed to the hub for its
// user, one queue of outgoing frames with one write in flight, a bounded queue
// (a client too slow to drain it is dropped), and a periodic check that its
// login still stands.

#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/core/log_text.hpp"
#include "server/http/server_state.hpp"
#include "server/http/session_common.hpp"

namespace kc::server {

namespace websocket = beast::websocket;

inline tcp::socket& bare_socket(tcp::socket& socket) { return socket; }
inline tcp::socket& bare_socket(beast::tcp_stream& stream) { return stream.socket(); }

template <class Stream>
class WebSocketSession final : public StoppableConnection,
                               public Subscriber,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(ServerState& state, asio::any_io_executor executor, Principal principal, std::string source)
      : state_(state), executor_(std::move(executor)), principal_(std::move(principal)), source_(std::move(source)) {}

  ~WebSocketSession() override {
    if (ticket_) state_.hub.detach(*ticket_);
  }

  // Subscribed before the handshake answer: whatever happens once the client
  // holds that answer reaches it. Frames wait in the outbox until then. False
  // when the user holds as many sockets as one may.
  bool subscribe() {
    ticket_ = state_.hub.attach_within(principal_.user_id, this->weak_from_this(),
                                       state_.options.max_websockets_per_user);
    taking_frames_ = ticket_.has_value();
    // Counted from here, before the client holds the handshake answer.
    if (ticket_) open_.emplace(&state_.metrics, Level::WebSockets);
    return taking_frames_;
  }

  // Takes the connection over and answers the upgrade; on the connection's strand.
  // Callbacks, not a coroutine: an idle socket then holds no coroutine frames,
  // and what only the upgrade needs (the request, the log text) lives in the
  // handshake's handler and is gone with it.
  void start(Stream stream, std::unique_ptr<ConnectionSlot> slot, Request request,
             std::chrono::steady_clock::time_point started, std::string log_detail) {
    ws_.emplace(std::move(stream));
    slot_ = std::move(slot);
    slot_->held_by(this->weak_from_this());
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = state_.options.request_timeout;
    timeouts.idle_timeout = state_.options.ws_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, SERVER_NAME); }));
    ws_->read_message_max(state_.options.ws_message_limit);
    auto upgrade = std::make_unique<Upgrade>(Upgrade{std::move(request), started, std::move(log_detail)});
    const Request& upgrade_request = upgrade->request;
    ws_->async_accept(upgrade_request,
                      [self = this->shared_from_this(), upgrade = std::move(upgrade)](error_code ec) {
                        self->accepted(ec, *upgrade);
                      });
  }

  // Subscriber. Called by whichever thread announces. When that is a network
  // thread and this connection is idle, the frame is written at once on that
  // thread: no hand-over to another thread, which on a busy server costs more
  // than the write itself.
  void deliver(const Frame& frame) override {
    asio::dispatch(executor_, [self = this->shared_from_this(), frame] { self->queue_frame(frame); });
  }
  void go_away() override {
    asio::post(executor_,
               [self = this->shared_from_this()] { self->close_websocket(websocket::close_code::going_away); });
  }

  // StoppableConnection
  void shut_down() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->ws_) self->close_websocket(websocket::close_code::going_away);
    });
  }
  void force_close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      error_code ignored;
      if (self->ws_) bare_socket(beast::get_lowest_layer(*self->ws_)).close(ignored);
    });
  }

 private:
  // What the upgrade's answer and its log line need, and nothing after.
  struct Upgrade {
    Request request;
    std::chrono::steady_clock::time_point started;
    std::string log_detail;
  };

  void accepted(error_code ec, const Upgrade& upgrade) {
    state_.metrics.request(ENDPOINT_COUNT, ec ? 400 : 101);
    state_.log.request(source_, upgrade.request.method_string(), WS_PATH, ec ? 400 : 101, upgrade.started,
                       upgrade.log_detail);
    if (ec) {
      state_.hub.detach(*ticket_);
      ticket_.reset();
      open_.reset();
      stop_taking_frames();
      ws_.reset();
      return;
    }
    ws_ready_ = true;
    if (state_.stopping) close_websocket(websocket::close_code::going_away);
    write_next();
    watch_timer_.emplace(executor_);
    watch_login();
    read_next();
  }

  // A client's text frames (presence and whatever clients add) ask nothing of
  // this server: they are read in small pieces into a scratch buffer and
  // dropped, so an idle socket holds no read buffer of its own. The message
  // size limit still holds: the stream counts each message as it comes.
  void read_next() {
    ws_->async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->ended();
        return;
      }
      if (!self->ws_->got_text()) {
        // The read then ends with the closing handshake.
        self->close_websocket(websocket::close_code::unknown_data);
      }
      self->read_next();
    });
  }

  void ended() {
    state_.hub.detach(*ticket_);
    ticket_.reset();
    open_.reset();
    stop_taking_frames();
    watch_timer_->cancel();
  }

  // Strand. Frames wait in the outbox until the handshake answer is out and
  // while a write is in flight; one too many, and the client is too slow to keep.
  void queue_frame(const Frame& frame) {
    if (!taking_frames_) return;
    if (outbox_.size() >= state_.options.ws_queue_limit) {
      // This frame and those still waiting never reach the client.
      state_.metrics.add(Count::DroppedFrames, outbox_.size() + 1);
      close_websocket(websocket::close_code::try_again_later);
      return;
    }
    outbox_.push_back(frame);
    write_next();
  }

  // Strand. Writes the oldest waiting frame unless a write is in flight.
  void write_next() {
    if (writing_ || !ws_ready_ || closing_ || outbox_.empty()) return;
    writing_ = true;
    Frame frame = std::move(outbox_.front());
    outbox_.erase(outbox_.begin());  // a few at most: the queue is bounded and drains as it fills
    ws_->text(true);
    const auto buffer = asio::buffer(*frame);
    ws_->async_write(buffer, [self = this->shared_from_this(), frame = std::move(frame)](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        // The read side sees the broken connection and ends the session.
        self->stop_taking_frames();
        return;
      }
      self->write_next();
    });
  }

  void stop_taking_frames() {
    taking_frames_ = false;
    std::vector<Frame>().swap(outbox_);
  }

  // A socket stays open after its access token expires, but not after its login
  // is revoked (a new password, or a stolen refresh token).
  // A timer callback, not a coroutine: a coroutine per socket for a wait of
  // seconds costs its frame all the socket's life.
  void watch_login() {
    watch_timer_->expires_after(state_.options.ws_login_check);
    watch_timer_->async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->closing_ || !self->ticket_) return;
      auto active = self->state_.auth.still_active(self->principal_);
      if (active && !*active) {
        self->close_websocket(websocket::close_code::policy_error);
        return;
      }
      self->watch_login();
    });
  }

  void close_websocket(websocket::close_code code) {
    // Not while the handshake is still being written: a stop in that window is
    // seen by serve() when it starts.
    if (!ws_ready_ || closing_) return;
    closing_ = true;
    stop_taking_frames();
    ws_->async_close(code, [self = this->shared_from_this()](error_code) {});
  }

  ServerState& state_;
  asio::any_io_executor executor_;
  Principal principal_;
  std::string source_;
  std::unique_ptr<ConnectionSlot> slot_;
  // No compression: events are small, and a deflate state per socket is large.
  std::optional<websocket::stream<Stream, false>> ws_;
  std::optional<LocalHub::Ticket> ticket_;
  std::optional<LevelHold> open_;  // while subscribed
  // A vector, not a deque: an empty one allocates nothing, and most sockets sit idle.
  std::vector<Frame> outbox_;
  bool taking_frames_ = false;  // between subscribing and the end of the session
  bool writing_ = false;
  std::optional<asio::steady_timer> watch_timer_;
  bool ws_ready_ = false;  // the upgrade is complete
  bool closing_ = false;
  // Where client frames are read to and dropped; shared by no one, written by
  // the one read in flight.
  std::array<char, 64> scratch_;
};

// What a WebSocket runs on. Over plain TCP the bare socket: the WebSocket keeps
// its own time-outs, and the HTTP stream's timers would only cost every idle
// socket memory. Over TLS the TLS stream, whose socket cannot be taken out.
inline tcp::socket websocket_layer(PlainStream& stream) { return stream.release_socket(); }
inline TlsStream websocket_layer(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_never();
  return std::move(stream);
}

template <class HttpStream>
bool open_websocket_session(ServerState& state, HttpStream& stream, std::unique_ptr<ConnectionSlot>& slot,
                            const Principal& who, const std::string& source, Request& request,
                            std::chrono::steady_clock::time_point started, std::string log_detail) {
  using Layer = decltype(websocket_layer(stream));
  auto session = std::make_shared<WebSocketSession<Layer>>(state, stream.get_executor(), who, source);
  if (!session->subscribe()) return false;
  session->start(websocket_layer(stream), std::move(slot), std::move(request), started, std::move(log_detail));
  return true;
}

}  // namespace kc::server
