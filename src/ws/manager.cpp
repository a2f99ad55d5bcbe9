// The realtime connection: one RealtimeSession per WsManager::start, which
// connects, reads, writes and reconnects on its own strand; and the Ctrl+C
// watcher. The only translation unit that uses Beast's WebSocket stream.
//
// Shutdown order. WsManager::stop (also called by start and by the destructor)
// takes the session out of the manager, so nothing more is queued on it, and
// calls RealtimeSession::stop, which
//   1. marks the session stopped under its gate: from that moment no inbound
//      frame is forwarded to the event channel;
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
// A stopped session holds no sender slot to empty: the manager's only slot is
// its pointer to the newest session, which only start and stop change.
#include "ws/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <csignal>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "net/proxy_tunnel.hpp"
#include "net/tls.hpp"
#include "net/token.hpp"
#include "net/url.hpp"
#include "protocol/paths.hpp"
#include "ws/channels.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using KeepAliveClock = asio::steady_timer::clock_type;

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// An inbound message larger than this ends the session instead of filling memory.
constexpr std::size_t kInboundMessageLimit = 16 * 1024 * 1024;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// The TLS context must outlive the stream built on it; whoever holds the stream
// (the reader or the writer, whichever ends last) holds the context too.
struct TlsWsWithContext {
  TlsWsWithContext(std::shared_ptr<ssl::context> tls, const Strand& strand)
      : context(std::move(tls)), ws(strand, *context) {}
  std::shared_ptr<ssl::context> context;
  TlsWs ws;
};

// A coroutine that escapes with an exception has a fault in it (or memory ran
// out): let it end the program rather than leave a silent, dead channel.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class WsErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kc.ws"; }
  std::string message(int value) const override {
    switch (static_cast<WsError>(value)) {
      case WsError::invalid_url:
        return "the realtime URL is not an absolute ws or wss URL";
      case WsError::unusable_token:
        return "the access token cannot be sent in the realtime URL";
      case WsError::connect_timeout:
        return "connecting took longer than the connect bound";
      case WsError::stopped:
        return "the realtime channel was stopped";
      case WsError::unauthorized:
        return "the server refused the access token";
      case WsError::renewal_refused:
        return "the server refused to renew the token pair";
    }
    return "unknown realtime error";
  }
};
#pragma GCC diagnostic pop

// The request carries only what RFC 6455 requires; Beast's own headers are removed.
// The idle bound is kept by the session's own keep-alive: Beast's would re-arm a
// timer (a system call) on every frame read.
template <class Ws>
void prepare_stream(Ws& ws, const WsOptions& options) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.connect_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  ws.read_message_max(kInboundMessageLimit);
  ws.auto_fragment(false);  // one frame per outgoing text
  ws.text(true);
}

// One queued text; `on_sent` (optional) is raised once the writer has sent it.
struct OutgoingText {
  std::string text;
  std::shared_ptr<Notice> on_sent;
};

class RealtimeSession : public std::enable_shared_from_this<RealtimeSession> {
 public:
  // `tokens` null: `fixed_token` for every attempt, never renewed.
  RealtimeSession(const asio::any_io_executor& executor, std::string server_url, std::string fixed_token,
                  std::shared_ptr<net::TokenSource> tokens, std::shared_ptr<EventChannel> events, WsOptions options)
      : strand_(asio::make_strand(executor)),
        server_url_(std::move(server_url)),
        fixed_token_(std::move(fixed_token)),
        tokens_(std::move(tokens)),
        events_(std::move(events)),
        options_(std::move(options)),
        resolver_(strand_),
        deadline_(strand_),
        back_off_(strand_),
        writer_wake_(strand_),
        keep_alive_(strand_) {}

  void launch() { asio::co_spawn(strand_, run(shared_from_this()), rethrow); }

  // Any thread; never waits.
  void stop() {
    {
      std::lock_guard lock(gate_);
      if (stopped_) return;
      stopped_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  }

  // Any thread. Dropped unless a session is live when the strand gets to it.
  void enqueue(std::string text, std::shared_ptr<Notice> on_sent) {
    asio::post(strand_, [self = shared_from_this(), item = OutgoingText{std::move(text), std::move(on_sent)}]() mutable {
      if (!self->live_ || self->is_stopped()) {
        settle(item);
        return;
      }
      self->queue_.push_back(std::move(item));
      self->writer_wake_.cancel();
    });
  }

 private:
  bool is_stopped() const {
    std::lock_guard lock(gate_);
    return stopped_;
  }

  // A text that will never be sent: whoever waits for it need not wait longer.
  static void settle(OutgoingText& item) {
    if (item.on_sent) item.on_sent->raise();
  }

  // Strand. Drops every text still waiting.
  void drop_queue() {
    for (OutgoingText& item : queue_) settle(item);
    queue_.clear();
  }

  void report(WsReport::Kind kind, error_code error = {}, std::chrono::milliseconds delay = {}) const {
    if (options_.observer) options_.observer(WsReport{kind, error, delay});
  }

  // Strand. Cuts short whatever the connection coroutine or the writer waits for.
  void abort() {
    resolver_.cancel();
    deadline_.cancel();
    back_off_.cancel();
    writer_wake_.cancel();
    keep_alive_.cancel();
    if (close_stream_) close_stream_();
  }

  // Strand. The connect bound ran out: the attempt fails as a time-out.
  void on_connect_deadline() {
    attempt_timed_out_ = true;
    resolver_.cancel();
    if (close_stream_) close_stream_();
  }

  // What an attempt's failure is reported as.
  error_code attempt_error(error_code ec) const {
    if (is_stopped()) return WsError::stopped;
    // Beast's own handshake limit is the same bound, whichever timer fires first.
    if (attempt_timed_out_ || ec == beast::error::timeout) return WsError::connect_timeout;
    return ec;
  }

  // The newest access token the client holds.
  std::string current_token() const { return tokens_ ? tokens_->access_token() : fixed_token_; }

  static asio::awaitable<void> run(std::shared_ptr<RealtimeSession> self) {
    std::chrono::milliseconds delay = self->options_.reconnect_initial_delay;
    // The last attempt was the one right after a renewal: if the server refuses
    // that token too, the wait comes first, so that a server refusing every
    // token is not asked for renewals back to back.
    bool after_renewal = false;
    while (!self->is_stopped()) {
      std::string token = self->current_token();
      if (!net::token_fits_realtime_url(token)) {
        self->report(WsReport::Kind::TaskEnded, WsError::unusable_token);
        co_return;
      }
      bool had_session = false;
      error_code ec = co_await self->attempt(token, had_session);
      self->report(had_session ? WsReport::Kind::SessionEnded : WsReport::Kind::AttemptFailed, ec);
      if (had_session) delay = self->options_.reconnect_initial_delay;
      if (self->is_stopped()) break;
      if (ec == WsError::unauthorized && self->tokens_ && !after_renewal) {
        // The token expired (or was revoked): one renewal, on the client's single
        // road, and then a new attempt at once with the newer token.
        Status renewed = co_await self->tokens_->renew(std::move(token));
        if (self->is_stopped()) break;
        if (renewed) {
          after_renewal = true;
          continue;
        }
        // The login is over. The user learns it from the next request's answer.
        if (renewed.error().kind() == ApiError::Kind::Unauthorized) {
          self->report(WsReport::Kind::TaskEnded, WsError::renewal_refused);
          co_return;
        }
        // No answer: the back-off, as after any other failure.
      }
      after_renewal = false;
      self->report(WsReport::Kind::BackOff, {}, delay);
      self->back_off_.expires_after(delay);
      co_await self->back_off_.async_wait(use_result);
      delay = std::min(delay * 2, self->options_.reconnect_max_delay);
    }
    self->report(WsReport::Kind::TaskEnded, WsError::stopped);
  }

  // One attempt and, when it connects, its session. Strand.
  asio::awaitable<error_code> attempt(const std::string& token, bool& had_session) {
    Result<net::RequestUrl> url = net::parse_websocket_url(build_ws_url(server_url_, token));
    if (!url) co_return make_error_code(WsError::invalid_url);

    attempt_timed_out_ = false;
    deadline_.expires_after(options_.connect_timeout);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_connect_deadline();
    });
    net::ProxyChoice route = options_.find_proxy ? options_.find_proxy(*url) : net::ProxyChoice(std::nullopt);
    if (!route) {
      deadline_.cancel();
      co_return attempt_error(asio::error::invalid_argument);
    }
    proxy_ = std::move(*route);
    // Through a proxy only the proxy's own name is looked up here.
    const std::string& host = proxy_ ? proxy_->host : url->host;
    const std::string& port = proxy_ ? proxy_->port : url->port;
    auto [resolve_ec, addresses] = co_await resolver_.async_resolve(host, port, use_result);
    if (resolve_ec || is_stopped() || attempt_timed_out_) {
      deadline_.cancel();
      co_return attempt_error(resolve_ec ? resolve_ec : asio::error::operation_aborted);
    }
    if (url->tls) {
      auto holder =
          std::make_shared<TlsWsWithContext>(net::tls_client_context(options_.extra_trust_anchors_pem), strand_);
      std::shared_ptr<TlsWs> ws(holder, &holder->ws);
      if (!net::configure_tls_connection(ws->next_layer().native_handle(), url->host)) {
        deadline_.cancel();
        co_return attempt_error(asio::error::invalid_argument);
      }
      co_return co_await connect_and_serve(std::move(ws), *url, addresses, had_session);
    }
    co_return co_await connect_and_serve(std::make_shared<PlainWs>(strand_), *url, addresses, had_session);
  }

  template <class Ws>
  asio::awaitable<error_code> connect_and_serve(std::shared_ptr<Ws> ws, const net::RequestUrl& url,
                                                const tcp::resolver::results_type& addresses, bool& had_session) {
    close_stream_ = [weak = std::weak_ptr<Ws>(ws)] {
      if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
    };
    error_code ec = co_await connect(*ws, url, addresses);
    deadline_.cancel();
    if (ec || is_stopped() || attempt_timed_out_) {
      close_stream_ = nullptr;
      co_return attempt_error(ec ? ec : asio::error::operation_aborted);
    }
    had_session = true;
    ec = co_await serve(ws);
    close_stream_ = nullptr;
    co_return is_stopped() ? make_error_code(WsError::stopped) : ec;
  }

  template <class Ws>
  asio::awaitable<error_code> connect(Ws& ws, const net::RequestUrl& url, const tcp::resolver::results_type& addresses) {
    auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(addresses, use_result);
    if (connect_ec || is_stopped() || attempt_timed_out_) co_return connect_ec;
    // ws and wss alike go through a tunnel: a proxy may not pass an upgrade on.
    if (proxy_) {
      net::TunnelOutcome tunnel = co_await net::open_tunnel(beast::get_lowest_layer(ws), *proxy_, url.host, url.port);
      if (!tunnel || is_stopped() || attempt_timed_out_) co_return tunnel.error;
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_result);
      if (tls_ec || is_stopped() || attempt_timed_out_) co_return tls_ec;
    }
    prepare_stream(ws, options_);
    websocket::response_type response;
    auto [handshake_ec] = co_await ws.async_handshake(response, url.host_header, url.target, use_result);
    if (handshake_ec == websocket::error::upgrade_declined && response.result() == beast::http::status::unauthorized) {
      co_return make_error_code(WsError::unauthorized);
    }
    co_return handshake_ec;
  }

  // The connected part: the presence announcement first, then inbound frames
  // until the connection ends or the session is stopped. Strand.
  template <class Ws>
  asio::awaitable<error_code> serve(std::shared_ptr<Ws> ws) {
    live_ = true;
    const std::uint64_t session = ++sessions_;
    report(WsReport::Kind::SessionStarted);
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
  static asio::awaitable<void> write_loop(std::shared_ptr<RealtimeSession> self, std::shared_ptr<Ws> ws,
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
  void note_inbound() {
    last_inbound_ = KeepAliveClock::now();
    ping_sent_ = false;
  }

  // Strand. One timer per session instead of one per frame: it wakes at the
  // moment the silence would reach half the idle bound (a ping is due) or the
  // whole bound (the connection is dropped), whichever comes next.
  void arm_keep_alive(std::uint64_t session, KeepAliveClock::time_point at) {
    if (options_.idle_timeout <= std::chrono::milliseconds::zero()) return;  // no idle bound
    keep_alive_.expires_at(at);
    keep_alive_.async_wait([weak = weak_from_this(), session](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_keep_alive(session);
    });
  }

  void on_keep_alive(std::uint64_t session) {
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

  // Hands an inbound event to the shell unless the session has been stopped:
  // the gate makes "stopped" and "forwarded" exclude each other.
  void forward(std::string_view text) {
    std::lock_guard lock(gate_);
    if (!stopped_) events_->send(text);
  }

  Strand strand_;
  const std::string server_url_;
  const std::string fixed_token_;
  const std::shared_ptr<net::TokenSource> tokens_;
  const std::shared_ptr<EventChannel> events_;
  const WsOptions options_;

  mutable std::mutex gate_;
  bool stopped_ = false;  // guarded by gate_

  // Touched on the strand only.
  tcp::resolver resolver_;
  std::optional<net::ProxyServer> proxy_;  // the current attempt's, when it goes through one
  asio::steady_timer deadline_;
  asio::steady_timer back_off_;
  asio::steady_timer writer_wake_;
  asio::steady_timer keep_alive_;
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

}  // namespace

const boost::system::error_category& ws_error_category() {
  static const WsErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(WsError error) {
  return {static_cast<int>(error), ws_error_category()};
}

std::string build_ws_url(std::string_view server_url, std::string_view access_token) {
  std::string url(server_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url += protocol::REALTIME_PATH;
  url += '?';
  url += protocol::REALTIME_TOKEN_PARAMETER;
  url += '=';
  url += access_token;
  return url;
}

// ---- EventReceiver ---------------------------------------------------------

EventReceiver::EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

EventReceiver::~EventReceiver() {
  if (channel_) channel_->close_receiver();
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close_receiver();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<protocol::Event> EventReceiver::try_receive() {
  return channel_ ? channel_->try_receive() : std::nullopt;
}

void EventReceiver::receive_all(std::vector<protocol::Event>& into) {
  if (channel_) {
    channel_->receive_all(into);
  } else {
    into.clear();
  }
}

std::optional<protocol::Event> EventReceiver::receive_for(std::chrono::milliseconds timeout) {
  return channel_ ? channel_->receive_for(timeout) : std::nullopt;
}

void EventReceiver::receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout) {
  if (channel_) {
    channel_->receive_all_for(into, timeout);
  } else {
    into.clear();
  }
}

// ---- WsManager -------------------------------------------------------------

struct WsManager::Impl {
  Impl(asio::any_io_executor ex, WsOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), events(std::make_shared<EventChannel>()) {}

  std::shared_ptr<RealtimeSession> current() {
    std::lock_guard lock(mutex);
    return session;
  }

  // Stops the newest start's task and launches `fresh` in its place.
  void replace(std::shared_ptr<RealtimeSession> fresh) {
    std::shared_ptr<RealtimeSession> previous;
    {
      std::lock_guard lock(mutex);
      previous = std::exchange(session, fresh);
    }
    if (previous) previous->stop();
    fresh->launch();
  }

  // Queues one envelope on the newest session; false when there is none.
  bool send(const protocol::Event& event, std::shared_ptr<Notice> on_sent) {
    std::shared_ptr<RealtimeSession> target = current();
    if (!target) return false;
    target->enqueue(protocol::encode_event(event), std::move(on_sent));
    return true;
  }

  const asio::any_io_executor executor;
  const WsOptions options;
  const std::shared_ptr<EventChannel> events;
  std::mutex mutex;
  std::shared_ptr<RealtimeSession> session;  // the newest start's; guarded by mutex
};

namespace {

protocol::Event presence_inactive() { return protocol::PresenceInactive{"console_exit"}; }

}  // namespace

WsManager::Created WsManager::create(asio::any_io_executor executor, WsOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  EventReceiver events(impl->events);
  return Created{std::make_shared<WsManager>(std::move(impl)), std::move(events)};
}

WsManager::WsManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsManager::~WsManager() { stop(); }

void WsManager::start(std::string server_url, std::shared_ptr<net::TokenSource> tokens) {
  impl_->replace(std::make_shared<RealtimeSession>(impl_->executor, std::move(server_url), std::string{},
                                                   std::move(tokens), impl_->events, impl_->options));
}

void WsManager::start(std::string server_url, std::string access_token) {
  impl_->replace(std::make_shared<RealtimeSession>(impl_->executor, std::move(server_url), std::move(access_token),
                                                   nullptr, impl_->events, impl_->options));
}

void WsManager::stop() {
  std::shared_ptr<RealtimeSession> previous;
  {
    std::lock_guard lock(impl_->mutex);
    previous = std::exchange(impl_->session, nullptr);
  }
  if (previous) previous->stop();
}

asio::awaitable<void> WsManager::send_event(protocol::Event event) {
  impl_->send(event, nullptr);
  co_return;
}

asio::awaitable<void> WsManager::send_presence_inactive() {
  co_await send_event(presence_inactive());
}

asio::awaitable<void> WsManager::send_presence_inactive_and_flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  auto sent = std::make_shared<Notice>(impl->executor);
  if (impl->send(presence_inactive(), sent)) co_await sent->wait_for(limit);
}

// ---- Ctrl+C ----------------------------------------------------------------

namespace {

asio::awaitable<void> ctrl_c_watcher(std::unique_ptr<asio::signal_set> listener, std::shared_ptr<WsManager> manager,
                                     std::function<void()> end_process) {
  auto [ec, signal_number] = co_await listener->async_wait(use_result);
  if (ec) co_return;
  // The listener stays installed until the end, so a second Ctrl+C meanwhile
  // cannot end the process another way.
  co_await manager->send_presence_inactive_and_flush(CTRL_C_SEND_LIMIT);
  manager->stop();
  end_process();
}

}  // namespace

void spawn_ctrl_c_watcher(asio::any_io_executor executor, std::shared_ptr<WsManager> manager,
                          std::function<void()> end_process) {
  // Installed before returning, so Ctrl+C is caught from this moment on.
  auto listener = std::make_unique<asio::signal_set>(executor);
  error_code ec;
  listener->add(SIGINT, ec);
  if (ec) return;  // without a listener Ctrl+C keeps its default effect
  asio::co_spawn(executor, ctrl_c_watcher(std::move(listener), std::move(manager), std::move(end_process)), rethrow);
}

}  // namespace kc
