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

#include "server/core/clock.hpp"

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

  std::uint64_t enter(std::weak_ptr<Closable> connection) {
    std::lock_guard lock(registry_mutex);
    ++connection_count;
    auto id = next_id++;
    live.emplace(id, std::move(connection));
    return id;
  }

  void leave(std::uint64_t id) {
    std::lock_guard lock(registry_mutex);
    live.erase(id);
    --connection_count;
    registry_changed.notify_all();
  }

  bool at_capacity() {
    std::lock_guard lock(registry_mutex);
    return connection_count >= options.max_connections;
  }

  void log_request(std::string_view method, std::string_view path, unsigned status,
                   std::chrono::steady_clock::time_point started) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1fms", static_cast<double>(micros) / 1000.0);
    // The path is cut at the query (tokens travel there) and at control characters.
    std::string clean;
    for (char c : path) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (clean.size() > 200) clean.resize(200);
    std::string line = rfc3339_utc(std::chrono::system_clock::now()) + " " + std::string(method.substr(0, 16)) +
                       " " + clean + " " + std::to_string(status) + " " + duration;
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

  // Writes wait here for the next shared transaction; one worker at a time
  // runs them, so those arriving meanwhile share the one after.
  struct Write {
    const ApiRequest* request;
    std::function<void(ApiResponse)> done;
  };
  std::mutex writes_mutex;
  std::vector<Write> writes;
  bool writing = false;

  void queue_write(Write write) {
    std::lock_guard lock(writes_mutex);
    writes.push_back(std::move(write));
    if (std::exchange(writing, true)) return;
    asio::post(workers, [this] { run_writes(); });
  }

  // A write arriving while the writer is idle runs at once on the network thread
  // that read it: no hand-over to a worker and back. Nothing when the writer is
  // busy or the database's lock is taken; the write then queues as usual, and
  // the network thread never waits for a lock.
  std::optional<ApiResponse> write_here(const ApiRequest& request) {
    {
      std::lock_guard lock(writes_mutex);
      if (writing) return std::nullopt;
      writing = true;
    }
    std::optional<std::vector<ApiResponse>> answers = api.handle_together_if_free({&request});
    {
      std::lock_guard lock(writes_mutex);
      if (writes.empty()) {
        writing = false;
      } else {
        asio::post(workers, [this] { run_writes(); });
      }
    }
    if (!answers) return std::nullopt;
    return std::move(answers->front());
  }

  void run_writes() {
    for (;;) {
      std::vector<Write> group;
      {
        std::lock_guard lock(writes_mutex);
        if (writes.empty()) {
          writing = false;
          return;
        }
        std::size_t take = std::min(writes.size(), std::max<std::size_t>(1, options.write_group_limit));
        group.assign(std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.begin() + take));
        writes.erase(writes.begin(), writes.begin() + take);
      }
      std::vector<const ApiRequest*> requests;
      for (const Write& w : group) requests.push_back(w.request);
      std::vector<ApiResponse> answers = api.handle_together(requests);
      for (std::size_t i = 0; i < group.size(); ++i) group[i].done(std::move(answers[i]));
    }
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  void launch(Stream stream);
};

namespace {

// Queues a write for the next shared transaction and resumes the caller on its
// own executor with the answer.
template <class Token>
auto async_write_together(HttpServer::Impl& server, const ApiRequest& request, Token&& token) {
  return asio::async_initiate<Token, void(ApiResponse)>(
      [&server, &request](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        server.queue_write({&request, [held](ApiResponse answer) {
                              auto executor = asio::get_associated_executor(*held);
                              asio::post(executor, [held, answer = std::move(answer)]() mutable {
                                std::move (*held)(std::move(answer));
                              });
                            }});
      },
      token);
}

template <class Stream>
class Connection final : public Closable, public Subscriber, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using WsStream = websocket::stream<Stream>;

  Connection(HttpServer::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)), executor_(stream_->get_executor()) {}

  ~Connection() override {
    if (ticket_) server_.hub.detach(*ticket_);
    if (registry_id_) server_.leave(*registry_id_);
  }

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
    server_.log_request("-", "-", status, std::chrono::steady_clock::now());
  }

  asio::awaitable<void> serve_http() {
    beast::flat_buffer buffer;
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

      if (path_of(target) == WS_PATH && websocket::is_upgrade(request)) {
        bool upgraded = co_await upgrade(request, target, started);
        (void)upgraded;
        co_return;
      }

      ApiRequest api_request{method, target, std::string(request[http::field::authorization]),
                             std::move(request.body())};
      // Reads are answered here: they never wait for the database's write lock.
      // Writes may, and password checks are slow, so those go to worker threads,
      // unless a write finds the writer idle and the lock free.
      std::optional<ApiResponse> answer;
      if (Api::only_reads(api_request)) {
        answer = server_.api.handle(api_request);
      } else if (Api::checks_password(api_request)) {
        auto handle = [&api = server_.api, &api_request] { return api.handle(api_request); };
        answer = co_await on_pool(server_.password_workers, handle);
      } else if (!(answer = server_.write_here(api_request))) {
        answer = co_await async_write_together(server_, api_request, asio::use_awaitable);
      }
      Response response = make_response(request, *answer);
      bool sent = co_await send(response);
      server_.log_request(method, path_of(target), answer->status, started);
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

  asio::awaitable<bool> upgrade(Request& request, const std::string& target,
                                std::chrono::steady_clock::time_point started) {
    std::string token = query_parameter(target, "access_token").value_or("");
    auto who = server_.auth.authenticate(token);  // a read: answered here
    if (!who) {
      bool unavailable = who.error().fault == Fault::Unavailable;
      Response response = make_response(
          request, unavailable ? error_response(503, "unavailable", "сервер временно недоступен")
                               : error_response(401, "unauthorized", "требуется авторизация"));
      response.keep_alive(false);
      co_await send(response);
      server_.log_request(request.method_string(), WS_PATH, response.result_int(), started);
      co_return false;
    }
    principal_ = *who;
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
    // Subscribed before the handshake answer: whatever happens once the client
    // holds that answer reaches it. Frames wait in the outbox until then.
    taking_frames_ = true;
    ticket_ = server_.hub.attach(principal_.user_id, this->weak_from_this());
    auto [ec] = co_await ws_->async_accept(request, use_tuple);
    server_.log_request(request.method_string(), WS_PATH, ec ? 400 : 101, started);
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
void HttpServer::Impl::launch(Stream stream) {
  auto connection = std::make_shared<Connection<Stream>>(*this, std::move(stream));
  connection->registered(enter(connection));
  auto executor = connection->executor();
  asio::co_spawn(executor, [connection]() -> asio::awaitable<void> { co_await connection->run(); }, asio::detached);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of file descriptors or similar: wait a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (at_capacity()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      launch(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls));
    } else {
      launch(beast::tcp_stream(std::move(socket)));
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
  for (int i = 0; i < std::max(1, o.network_threads); ++i) {
    impl->threads.emplace_back([&ioc = impl->ioc] { ioc.run(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::stop() {
  auto& s = *impl_;
  if (s.stopping.exchange(true)) return;
  asio::post(s.acceptor.get_executor(), [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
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
  s.workers.join();
  s.password_workers.join();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.flush_log();  // lines whose flush the stopped threads did not run
}

}  // namespace kc::server
