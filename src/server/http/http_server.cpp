#include "server/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "server/core/clock.hpp"
#include "server/core/log_text.hpp"

namespace kc::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view SERVER_NAME = "kalumbatiro-server";
constexpr std::string_view WS_PATH = "/api/v1/ws";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Runs `work` on `pool` and resumes the caller on its own executor afterwards.
// `work` is taken by reference and must be a named object of the caller: GCC 12
// destroys some temporaries in co_await expressions twice.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(asio::thread_pool& pool, F& work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(), [&work]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(work()); },
      asio::use_awaitable);
}

// Something the server can ask to end: an HTTP connection or a WebSocket.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void shut_down() = 0;   // politely: idle HTTP ends, sockets go away
  virtual void force_close() = 0;  // after the grace period
};

}  // namespace

struct HttpServer::Impl {
  HttpOptions options;
  Api& api;
  Auth& auth;
  LocalHub& hub;

  // Declared before the io_context: connections still queued there when it is
  // destroyed refer to these.
  std::atomic<bool> stopping{false};
  std::mutex registry_mutex;
  std::condition_variable registry_changed;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::weak_ptr<Closable>> live;
  std::size_t connection_count = 0;
  std::map<std::string, std::size_t, std::less<>> per_source;
  std::atomic<std::size_t> password_jobs{0};
  static constexpr std::size_t LOG_BUFFER_LIMIT = 32 * 1024;
  std::mutex log_mutex;
  std::string log_buffer;
  bool log_flush_queued = false;
  std::optional<asio::ssl::context> tls;

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool workers;
  asio::thread_pool password_workers;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  Impl(HttpOptions o, Api& a, Auth& au, LocalHub& h)
      : options(std::move(o)),
        api(a),
        auth(au),
        hub(h),
        workers(static_cast<std::size_t>(std::max(1, options.worker_threads))),
        password_workers(static_cast<std::size_t>(std::max(1, options.password_threads))),
        // On a strand of its own: stop() closes it while the accept loop may be
        // starting the next accept on another network thread.
        acceptor(asio::make_strand(ioc)) {}

  bool trusted_proxy(std::string_view address) const {
    return std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), address) !=
           options.trusted_proxies.end();
  }

  // Counts a new connection from `source` in, or says why it is refused.
  std::optional<std::string> admit(const std::string& source, bool capped_per_source) {
    std::lock_guard lock(registry_mutex);
    if (connection_count >= options.max_connections) {
      return "the server holds its cap of " + std::to_string(options.max_connections) + " connections";
    }
    if (capped_per_source) {
      std::size_t& count = per_source[source];
      if (count >= options.max_connections_per_source) {
        return std::to_string(count) + " connections are open from this address, the cap for one address";
      }
      ++count;
    }
    ++connection_count;
    return std::nullopt;
  }

  std::uint64_t enter(std::weak_ptr<Closable> connection) {
    std::lock_guard lock(registry_mutex);
    auto id = next_id++;
    live.emplace(id, std::move(connection));
    return id;
  }

  void leave(std::optional<std::uint64_t> id, const std::string& source, bool capped_per_source) {
    std::lock_guard lock(registry_mutex);
    if (id) live.erase(*id);
    if (capped_per_source) {
      auto it = per_source.find(source);
      if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    }
    --connection_count;
    registry_changed.notify_all();
  }

  void log_request(std::string_view source, std::string_view method, std::string_view path, unsigned status,
                   std::chrono::steady_clock::time_point started, std::string_view detail = {}) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", static_cast<double>(micros) / 1000.0);
    // The path is cut at the query (tokens travel there) by the caller.
    std::string line = source_text(source) + " " + log_text(method, 16) + " " + log_text(path) + " " +
                       std::to_string(status) + " " + duration;
    if (!detail.empty()) (line += ' ') += detail;
    log_line(line);
  }

  static std::string source_text(std::string_view source) { return source.empty() ? "-" : log_text(source, 64); }

  // One line of the log, after the time.
  void log_line(std::string_view text) {
    std::string line = rfc3339_utc(std::chrono::system_clock::now()) + " " + std::string(text);
    if (options.log) {
      options.log(line);
      return;
    }
    // Lines gather in a buffer written once the network threads have nothing
    // else queued, or at a bound: one write(2) for many requests under load.
    std::lock_guard lock(log_mutex);
    log_buffer += line;
    log_buffer += '\n';
    if (log_buffer.size() >= LOG_BUFFER_LIMIT) {
      write_log_locked();
    } else if (!std::exchange(log_flush_queued, true)) {
      asio::post(ioc, [this] { flush_log(); });
    }
  }

  void flush_log() {
    std::lock_guard lock(log_mutex);
    log_flush_queued = false;
    write_log_locked();
  }

  void write_log_locked() {
    if (log_buffer.empty()) return;
    std::fwrite(log_buffer.data(), 1, log_buffer.size(), stderr);
    std::fflush(stderr);
    log_buffer.clear();
  }

  // Network threads: a handler that throws is logged, and the thread goes on.
  void run_network() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        log_line(std::string("internal error on a network thread: ") + log_text(e.what()));
      } catch (...) {
        log_line("internal error on a network thread");
      }
    }
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> housekeeping_loop();
  std::optional<asio::steady_timer> housekeeping_timer;
  template <class Stream>
  void launch(Stream stream, std::string source, bool capped_per_source);
};

namespace {

// Queues a write for the next shared transaction and resumes the caller on its
// own executor with the answer.
template <class Token>
auto async_write_together(WriteQueue& queue, const ApiRequest& request, Token&& token) {
  return asio::async_initiate<Token, void(ApiResponse)>(
      [&queue, &request](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        queue.submit(request, [held](ApiResponse answer) {
          auto executor = asio::get_associated_executor(*held);
          asio::post(executor, [held, answer = std::move(answer)]() mutable { std::move (*held)(std::move(answer)); });
        });
      },
      token);
}

template <class Stream>
class Connection final : public Closable, public Subscriber, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using WsStream = websocket::stream<Stream>;

  Connection(HttpServer::Impl& server, Stream stream, std::string peer, bool capped_per_source)
      : server_(server),
        stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        peer_(std::move(peer)),
        source_(peer_),
        capped_per_source_(capped_per_source) {}

  ~Connection() override {
    if (ticket_) server_.hub.detach(*ticket_);
    server_.leave(registry_id_, peer_, capped_per_source_);
  }

  const std::string& source() const { return source_; }

  void registered(std::uint64_t id) { registry_id_ = id; }
  asio::any_io_executor executor() const { return executor_; }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(*stream_).expires_after(server_.options.request_timeout);
      auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
    }
    co_await serve_http();
    if (ws_) co_await serve_websocket();
  }

  // Subscriber
  // Called by whichever thread announces. When that is a network thread and this
  // connection is idle, the frame is written at once on that thread: no hand-over
  // to another thread, which on a busy server costs more than the write itself.
  void deliver(const Frame& frame) override {
    asio::dispatch(executor_, [self = this->shared_from_this(), frame] { self->queue_frame(frame); });
  }
  void go_away() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->close_websocket(websocket::close_code::going_away); });
  }

  // Closable
  void shut_down() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->ws_) {
        self->close_websocket(websocket::close_code::going_away);
      } else if (self->idle_ && self->stream_) {
        beast::get_lowest_layer(*self->stream_).cancel();
      }
    });
  }
  void force_close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      error_code ignored;
      if (self->ws_) {
        beast::get_lowest_layer(*self->ws_).socket().close(ignored);
      } else if (self->stream_) {
        beast::get_lowest_layer(*self->stream_).socket().close(ignored);
      }
    });
  }

 private:
  Response make_response(const Request& request, const ApiResponse& answer) {
    Response response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::server, SERVER_NAME);
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = answer.body;
    response.keep_alive(request.keep_alive() && !server_.stopping);
    response.prepare_payload();
    return response;
  }

  asio::awaitable<bool> send(Response& response) {
    beast::get_lowest_layer(*stream_).expires_after(server_.options.request_timeout);
    auto [ec, n] = co_await http::async_write(*stream_, response, use_tuple);
    co_return !ec;
  }

  // Answers a request that could not be read, then the connection ends.
  asio::awaitable<void> refuse(unsigned status, std::string_view code, std::string_view message) {
    Request request;
    request.version(11);
    request.keep_alive(false);
    Response response = make_response(request, error_response(status, code, message));
    response.keep_alive(false);
    co_await send(response);
    server_.log_request(source_, "-", "-", status, std::chrono::steady_clock::now());
  }

  // The client's address: the peer's own, or, when the peer is a trusted proxy,
  // the nearest address in X-Forwarded-For that is not one.
  std::string client_source(const Request& request) const {
    if (!server_.trusted_proxy(peer_)) return peer_;
    auto forwarded = request.find("X-Forwarded-For");
    if (forwarded == request.end()) return peer_;
    std::string_view list = forwarded->value();
    while (!list.empty()) {
      std::size_t comma = list.rfind(',');
      std::string_view entry = comma == std::string_view::npos ? list : list.substr(comma + 1);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      error_code ec;
      auto address = asio::ip::make_address(entry, ec);
      if (ec) return peer_;  // a list the proxy did not write
      std::string text = address.to_string();
      if (!server_.trusted_proxy(text)) return text;
    }
    return peer_;
  }

  asio::awaitable<void> serve_http() {
    // Bodies stream out of the buffer into the request; only a header, a chunk
    // line or a trailer must fit in it whole. Its bound keeps a trailer well
    // below the field size at which the parser throws, and a chunk line endless.
    beast::flat_buffer buffer(server_.options.header_limit + 8 * 1024);
    const std::size_t extension_limit = server_.options.chunk_extension_limit;
    auto on_chunk_header = [extension_limit](std::uint64_t, std::string_view extensions, error_code& ec) {
      if (extensions.size() > extension_limit) ec = http::error::bad_chunk_extension;
    };
    bool first = true;
    for (;;) {
      if (server_.stopping) co_return;
      if (buffer.size() == 0) {
        // Waiting for the next request is the keep-alive idle time.
        idle_ = true;
        beast::get_lowest_layer(*stream_).expires_after(first ? server_.options.request_timeout
                                                               : server_.options.idle_timeout);
        auto [ec, n] = co_await stream_->async_read_some(buffer.prepare(4096), use_tuple);
        idle_ = false;
        if (ec) co_return;
        buffer.commit(n);
      }
      first = false;
      auto started = std::chrono::steady_clock::now();
      beast::get_lowest_layer(*stream_).expires_after(server_.options.request_timeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
      parser.body_limit(server_.options.body_limit);
      parser.on_chunk_header(on_chunk_header);
      auto [ec, n] = co_await http::async_read(*stream_, buffer, parser, use_tuple);
      if (ec == http::error::body_limit) {
        co_await refuse(413, "payload_too_large", "слишком большой запрос");
        co_return;
      }
      if (ec == http::error::header_limit) {
        co_await refuse(431, "headers_too_large", "слишком большие заголовки запроса");
        co_return;
      }
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        co_await refuse(400, "bad_request", "неверный HTTP-запрос");
        co_return;
      }
      Request request = parser.release();
      std::string target(request.target());
      std::string method(request.method_string());
      source_ = client_source(request);

      if (path_of(target) == WS_PATH && websocket::is_upgrade(request)) {
        bool upgraded = co_await upgrade(request, target, started);
        (void)upgraded;
        co_return;
      }

      ApiRequest api_request{method, target, std::string(request[http::field::authorization]),
                             std::move(request.body()), source_};
      // Reads are answered here: they never wait for the database's write lock.
      // Writes may, and password checks are slow, so those go to worker threads,
      // unless a write finds the writer idle and the lock free.
      std::optional<ApiResponse> answer;
      switch (Api::route_kind(api_request)) {
        case RouteKind::Read:
          answer = server_.api.handle(api_request);
          break;
        case RouteKind::Password:
          answer = co_await check_password(api_request);
          break;
        case RouteKind::Write:
          if (!(answer = server_.api.writes().try_now(api_request))) {
            answer = co_await async_write_together(server_.api.writes(), api_request, asio::use_awaitable);
          }
          break;
      }
      Response response = make_response(request, *answer);
      bool sent = co_await send(response);
      server_.log_request(source_, method, path_of(target), answer->status, started, answer->log_detail);
      if (!sent || !response.keep_alive()) break;
    }
    error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(2));
      co_await stream_->async_shutdown(use_tuple);
    }
  }

  // A password check on the password workers, unless as many as they may hold
  // are waiting already: then 503 at once, instead of a queue without end.
  asio::awaitable<ApiResponse> check_password(const ApiRequest& request) {
    struct Slot {
      std::atomic<std::size_t>& jobs;
      ~Slot() { --jobs; }
    } slot{server_.password_jobs};
    if (++server_.password_jobs > server_.options.password_queue_limit) {
      ApiResponse busy = error_response(503, "unavailable", "сервер перегружен, попробуйте позже");
      busy.headers.emplace_back("Retry-After", "1");
      co_return busy;
    }
    auto handle = [&api = server_.api, &request] { return api.handle(request); };
    co_return *co_await on_pool(server_.password_workers, handle);
  }

  // The upgrade refused with `answer`; the connection ends.
  asio::awaitable<void> refuse_upgrade(Request& request, const ApiResponse& answer,
                                       std::chrono::steady_clock::time_point started) {
    Response response = make_response(request, answer);
    response.keep_alive(false);
    co_await send(response);
    server_.log_request(source_, request.method_string(), WS_PATH, response.result_int(), started,
                        answer.log_detail);
  }

  asio::awaitable<bool> upgrade(Request& request, const std::string& target,
                                std::chrono::steady_clock::time_point started) {
    std::string token = query_parameter(target, "access_token").value_or("");
    auto who = server_.auth.authenticate(token);  // a read: answered here
    if (!who) {
      // Named, not a temporary inside co_await: GCC 12 destroys those twice.
      const ApiResponse answer = who.error().fault == Fault::Unavailable
                                     ? error_response(503, "unavailable", "сервер временно недоступен")
                                     : error_response(401, "unauthorized", "требуется авторизация");
      co_await refuse_upgrade(request, answer, started);
      co_return false;
    }
    principal_ = *who;
    const std::string detail = "user=" + log_text(principal_.user_id, 64);
    // Subscribed before the handshake answer: whatever happens once the client
    // holds that answer reaches it. Frames wait in the outbox until then.
    ticket_ = server_.hub.attach_within(principal_.user_id, this->weak_from_this(),
                                        server_.options.max_websockets_per_user);
    if (!ticket_) {
      ApiResponse answer = error_response(429, "too_many_connections", "слишком много подключений");
      answer.headers.emplace_back("Retry-After", "10");
      answer.log_detail = detail + " websockets at the cap of " +
                          std::to_string(server_.options.max_websockets_per_user) + " for one user";
      co_await refuse_upgrade(request, answer, started);
      co_return false;
    }
    taking_frames_ = true;
    beast::get_lowest_layer(*stream_).expires_never();
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.options.request_timeout;
    timeouts.idle_timeout = server_.options.ws_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, SERVER_NAME); }));
    ws_->read_message_max(server_.options.ws_message_limit);
    auto [ec] = co_await ws_->async_accept(request, use_tuple);
    server_.log_request(source_, request.method_string(), WS_PATH, ec ? 400 : 101, started, detail);
    if (ec) {
      server_.hub.detach(*ticket_);
      ticket_.reset();
      stop_taking_frames();
      ws_.reset();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> serve_websocket() {
    auto self = this->shared_from_this();
    ws_ready_ = true;
    if (server_.stopping) close_websocket(websocket::close_code::going_away);
    write_next();
    watch_timer_.emplace(executor_);
    asio::co_spawn(executor_, watch_login(self), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_->async_read(buffer, use_tuple);
      if (ec) break;
      if (!ws_->got_text()) {
        close_websocket(websocket::close_code::unknown_data);
        continue;  // the read then ends with the closing handshake
      }
      on_client_frame(beast::buffers_to_string(buffer.data()));
    }
    server_.hub.detach(*ticket_);
    ticket_.reset();
    stop_taking_frames();
    watch_timer_->cancel();
  }

  void on_client_frame(const std::string& text) {
    if (std::optional<Presence> presence = presence_from_frame(text)) {
      server_.hub.set_presence(principal_.user_id, *presence);
    }
  }

  // Strand. Frames wait in the outbox until the handshake answer is out and
  // while a write is in flight; one too many, and the client is too slow to keep.
  void queue_frame(const Frame& frame) {
    if (!taking_frames_) return;
    if (outbox_.size() >= server_.options.ws_queue_limit) {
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
    outbox_.pop_front();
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
    outbox_.clear();
  }

  // A socket stays open after its access token expires, but not after its login
  // is revoked (a new password, or a stolen refresh token).
  static asio::awaitable<void> watch_login(std::shared_ptr<Connection> self) {
    for (;;) {
      self->watch_timer_->expires_after(self->server_.options.ws_login_check);
      auto [ec] = co_await self->watch_timer_->async_wait(use_tuple);
      if (ec || self->closing_ || !self->ticket_) co_return;
      auto active = self->server_.auth.still_active(self->principal_);
      if (active && !*active) {
        self->close_websocket(websocket::close_code::policy_error);
        co_return;
      }
    }
  }

  void close_websocket(websocket::close_code code) {
    // Not while the handshake is still being written: a stop in that window is
    // seen by serve_websocket when it starts.
    if (!ws_ready_ || closing_) return;
    closing_ = true;
    stop_taking_frames();
    ws_->async_close(code, [self = this->shared_from_this()](error_code) {});
  }

  HttpServer::Impl& server_;
  std::optional<Stream> stream_;
  std::optional<WsStream> ws_;
  asio::any_io_executor executor_;
  std::string peer_;    // the address the connection comes from
  std::string source_;  // the client's, which differs behind a trusted proxy
  bool capped_per_source_;
  std::optional<std::uint64_t> registry_id_;
  std::optional<LocalHub::Ticket> ticket_;
  std::deque<Frame> outbox_;
  bool taking_frames_ = false;  // between subscribing and the end of the session
  bool writing_ = false;
  std::optional<asio::steady_timer> watch_timer_;
  Principal principal_;
  bool idle_ = false;
  bool ws_ready_ = false;  // the upgrade is complete
  bool closing_ = false;
};

}  // namespace

template <class Stream>
void HttpServer::Impl::launch(Stream stream, std::string source, bool capped_per_source) {
  auto connection =
      std::make_shared<Connection<Stream>>(*this, std::move(stream), std::move(source), capped_per_source);
  connection->registered(enter(connection));
  auto executor = connection->executor();
  asio::co_spawn(
      executor,
      [this, connection]() -> asio::awaitable<void> {
        // Whatever escapes one connection ends that connection, not the server.
        try {
          co_await connection->run();
        } catch (const std::exception& e) {
          log_line("connection from " + source_text(connection->source()) +
                   " ended by an internal error: " + log_text(e.what()));
        }
      },
      asio::detached);
}

asio::awaitable<void> HttpServer::Impl::housekeeping_loop() {
  for (;;) {
    housekeeping_timer->expires_after(options.housekeeping_interval);
    auto [ec] = co_await housekeeping_timer->async_wait(use_tuple);
    if (ec || stopping) co_return;
    asio::post(workers, [this] {
      try {
        options.housekeeping();
      } catch (const std::exception& e) {
        log_line(std::string("housekeeping failed: ") + log_text(e.what()));
      }
    });
  }
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  asio::steady_timer pause(acceptor.get_executor());
  // Refusals are logged at most once a second, with a count of those in between,
  // so that a flood of connections cannot flood the log as well.
  std::chrono::steady_clock::time_point refusal_logged{};
  std::size_t refusals_unlogged = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of file descriptors or similar: wait a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    auto address = peer.address();
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses: named as IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string source = peer_ec ? std::string("-") : address.to_string();
    const bool capped_per_source = !trusted_proxy(source);
    if (auto refusal = admit(source, capped_per_source)) {
      error_code ignored;
      socket.close(ignored);
      const auto now = std::chrono::steady_clock::now();
      if (now - refusal_logged < std::chrono::seconds(1)) {
        ++refusals_unlogged;
        continue;
      }
      std::string line = "refused a connection from " + source_text(source) + ": " + *refusal;
      if (refusals_unlogged > 0) line += " (and " + std::to_string(refusals_unlogged) + " more refused before it)";
      log_line(line);
      refusal_logged = now;
      refusals_unlogged = 0;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      launch(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(source),
             capped_per_source);
    } else {
      launch(beast::tcp_stream(std::move(socket)), std::move(source), capped_per_source);
    }
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpOptions options, Api& api, Auth& auth, LocalHub& hub) {
  auto impl = std::make_unique<Impl>(std::move(options), api, auth, hub);
  const auto& o = impl->options;
  if (o.tls_certificate_file.empty() != o.tls_private_key_file.empty()) {
    return fail(Fault::Invalid, "--tls-cert and --tls-key go together");
  }
  if (!o.tls_private_key_file.empty()) {
    struct stat key_status {};
    if (::stat(o.tls_private_key_file.c_str(), &key_status) == 0 && (key_status.st_mode & (S_IROTH | S_IWOTH))) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(key_status.st_mode & 07777));
      return fail(Fault::Invalid, "the TLS private key " + o.tls_private_key_file + " has mode " + mode +
                                      ", so other users can read it; make it private with: chmod o-rwx " +
                                      o.tls_private_key_file);
    }
  }
  if (!o.tls_certificate_file.empty()) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    error_code ec;
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    impl->tls->use_certificate_chain_file(o.tls_certificate_file, ec);
    if (ec) return fail(Fault::Invalid, "cannot use certificate " + o.tls_certificate_file + ": " + ec.message());
    impl->tls->use_private_key_file(o.tls_private_key_file, asio::ssl::context::pem, ec);
    if (ec) return fail(Fault::Invalid, "cannot use private key " + o.tls_private_key_file + ": " + ec.message());
  }

  error_code ec;
  auto address = asio::ip::make_address(o.host, ec);
  if (ec) return fail(Fault::Invalid, "not an IP address: " + o.host);
  tcp::endpoint endpoint(address, o.port);
  std::string where = o.host + ":" + std::to_string(o.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) return fail(Fault::Exists, "address " + where + " is already in use");
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Fault::Unavailable, "cannot listen on " + where + ": " + ec.message());

  impl->work.emplace(impl->ioc.get_executor());
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  if (o.housekeeping) {
    impl->housekeeping_timer.emplace(impl->acceptor.get_executor());
    asio::co_spawn(impl->acceptor.get_executor(), impl->housekeeping_loop(), asio::detached);
  }
  for (int i = 0; i < std::max(1, o.network_threads); ++i) {
    impl->threads.emplace_back([&s = *impl] { s.run_network(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Status HttpServer::serve_connected(int native_socket) {
  auto& s = *impl_;
  tcp::socket socket(asio::make_strand(s.ioc));
  error_code ec;
  socket.assign(tcp::v4(), native_socket, ec);
  if (ec) {
    ::close(native_socket);
    return fail(Fault::Invalid, "cannot serve socket: " + ec.message());
  }
  if (auto refusal = s.admit("-", false)) return fail(Fault::Unavailable, *refusal);
  s.launch(beast::tcp_stream(std::move(socket)), "-", false);
  return Status{};
}

void HttpServer::stop() {
  auto& s = *impl_;
  if (s.stopping.exchange(true)) return;
  asio::post(s.acceptor.get_executor(), [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    if (s.housekeeping_timer) s.housekeeping_timer->cancel();
  });
  s.hub.send_everyone_away();
  auto ask_all = [&s](bool force) {
    std::vector<std::shared_ptr<Closable>> all;
    {
      std::lock_guard lock(s.registry_mutex);
      for (auto& [id, weak] : s.live) {
        if (auto c = weak.lock()) all.push_back(std::move(c));
      }
    }
    for (auto& c : all) force ? c->force_close() : c->shut_down();
  };
  ask_all(false);
  {
    std::unique_lock lock(s.registry_mutex);
    if (!s.registry_changed.wait_for(lock, s.options.shutdown_grace, [&s] { return s.connection_count == 0; })) {
      lock.unlock();
      ask_all(true);
      lock.lock();
      s.registry_changed.wait_for(lock, std::chrono::seconds(2), [&s] { return s.connection_count == 0; });
    }
  }
  s.work.reset();
  s.api.writes().drain();  // answers still to come go to the connections' strands
  s.workers.join();
  s.password_workers.join();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.flush_log();  // lines whose flush the stopped threads did not run
}

}  // namespace kc::server
