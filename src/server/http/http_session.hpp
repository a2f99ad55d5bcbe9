#pragma once
// One accepted connection serving HTTP with keep-alive: a size limit and a
// deadline on every read, reads answered on the network thread, writes handed
// to the write queue, password checks on their own threads, and an upgrade to
// a WebSocket session on the same strand.

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/core/log_text.hpp"
#include "server/http/server_state.hpp"
#include "server/http/session_common.hpp"
#include "server/http/websocket_open.hpp"

namespace kc::server {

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
class HttpSession final : public StoppableConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(ServerState& state, Stream stream, std::unique_ptr<ConnectionSlot> slot)
      : state_(state),
        stream_(std::move(stream)),
        executor_(stream_->get_executor()),
        slot_(std::move(slot)),
        source_(slot_->peer()) {}

  // Serves the connection on its strand until it ends or becomes a WebSocket.
  static void launch(ServerState& state, Stream stream, std::unique_ptr<ConnectionSlot> slot) {
    auto session = std::make_shared<HttpSession>(state, std::move(stream), std::move(slot));
    session->slot_->held_by(session);
    asio::co_spawn(
        session->executor_,
        [session]() -> asio::awaitable<void> {
          // Whatever escapes one connection ends that connection, not the server.
          try {
            co_await session->run();
          } catch (const std::exception& e) {
            session->state_.log.line("connection from " + RequestLog::source_text(session->source_) +
                                     " ended by an internal error: " + log_text(e.what()));
          }
        },
        asio::detached);
  }

  // StoppableConnection
  void shut_down() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->idle_ && self->stream_) beast::get_lowest_layer(*self->stream_).cancel();
    });
  }
  void force_close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      error_code ignored;
      if (self->stream_) beast::get_lowest_layer(*self->stream_).socket().close(ignored);
    });
  }

 private:
  asio::awaitable<void> run() {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      beast::get_lowest_layer(*stream_).expires_after(state_.options.request_timeout);
      auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
    }
    co_await serve();
  }

  asio::awaitable<void> serve() {
    // Bodies stream out of the buffer into the request; only a header, a chunk
    // line or a trailer must fit in it whole. Its bound keeps a trailer well
    // below the field size at which the parser throws, and a chunk line endless.
    beast::flat_buffer buffer(state_.options.header_limit + 8 * 1024);
    bool first = true;
    for (;;) {
      if (state_.stopping) co_return;
      if (buffer.size() == 0 && !co_await wait_for_request(buffer, first)) co_return;
      first = false;
      const auto started = std::chrono::steady_clock::now();
      std::optional<Request> request = co_await read_request(buffer);
      if (!request) co_return;
      source_ = client_source(*request);
      const std::string target(request->target());
      if (path_of(target) == WS_PATH && beast::websocket::is_upgrade(*request)) {
        co_await upgrade(*request, target, started);
        co_return;
      }
      if (!co_await respond(*request, target, started)) break;
    }
    error_code ignored;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(2));
      co_await stream_->async_shutdown(use_tuple);
    }
  }

  // Waiting for the next request is the keep-alive idle time. False when the
  // connection ended meanwhile.
  asio::awaitable<bool> wait_for_request(beast::flat_buffer& buffer, bool first) {
    idle_ = true;
    beast::get_lowest_layer(*stream_).expires_after(first ? state_.options.request_timeout
                                                          : state_.options.idle_timeout);
    auto [ec, n] = co_await stream_->async_read_some(buffer.prepare(4096), use_tuple);
    idle_ = false;
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  // The next request, or nothing when the connection ends: quietly when the
  // client went, with an answer when what it sent cannot be read.
  asio::awaitable<std::optional<Request>> read_request(beast::flat_buffer& buffer) {
    beast::get_lowest_layer(*stream_).expires_after(state_.options.request_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state_.options.header_limit));
    parser.body_limit(state_.options.body_limit);
    // Kept by reference in the parser: named, and alive until the read ends.
    const std::size_t extension_limit = state_.options.chunk_extension_limit;
    auto on_chunk_header = [extension_limit](std::uint64_t, std::string_view extensions, error_code& ec) {
      if (extensions.size() > extension_limit) ec = http::error::bad_chunk_extension;
    };
    parser.on_chunk_header(on_chunk_header);
    auto [ec, n] = co_await http::async_read(*stream_, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) {
      co_await refuse(413, "payload_too_large", "слишком большой запрос");
    } else if (ec == http::error::header_limit) {
      co_await refuse(431, "headers_too_large", "слишком большие заголовки запроса");
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      // The client went or stayed silent.
    } else if (ec) {
      co_await refuse(400, "bad_request", "неверный HTTP-запрос");
    } else {
      co_return parser.release();
    }
    co_return std::nullopt;
  }

  // Reads are answered here: they never wait for the database's write lock.
  // Writes may, and password checks are slow, so those go elsewhere, unless a
  // write finds the write queue idle and the lock free. False when the
  // connection is to end.
  asio::awaitable<bool> respond(Request& request, const std::string& target,
                                std::chrono::steady_clock::time_point started) {
    const std::string method(request.method_string());
    ApiRequest api_request{method, target, std::string(request[http::field::authorization]),
                           std::move(request.body()), source_};
    std::optional<ApiResponse> answer;
    switch (Api::route_kind(api_request)) {
      case RouteKind::Read:
        answer = state_.api.handle(api_request);
        break;
      case RouteKind::Password:
        answer = co_await check_password(api_request);
        break;
      case RouteKind::Write:
        if (!(answer = state_.api.writes().try_now(api_request))) {
          answer = co_await async_write_together(state_.api.writes(), api_request, asio::use_awaitable);
        }
        break;
    }
    Response response = make_response(request, *answer);
    // Counted before the answer goes: a client that scrapes next finds it there.
    state_.metrics.request(metric_route(method, target), answer->status);
    const bool sent = co_await send(response);
    state_.log.request(source_, method, path_of(target), answer->status, started, answer->log_detail);
    co_return sent && response.keep_alive();
  }

  // A password check on the password workers, unless as many as they may hold
  // are waiting already: then 503 at once, instead of a queue without end.
  asio::awaitable<ApiResponse> check_password(const ApiRequest& request) {
    struct Slot {
      std::atomic<std::size_t>& jobs;
      ~Slot() { --jobs; }
    } slot{state_.password_jobs};
    if (++state_.password_jobs > state_.options.password_queue_limit) {
      ApiResponse busy = error_response(503, "unavailable", "сервер перегружен, попробуйте позже");
      busy.headers.emplace_back("Retry-After", "1");
      co_return busy;
    }
    auto handle = [&api = state_.api, &request] { return api.handle(request); };
    co_return *co_await on_pool(*state_.password_workers, handle);
  }

  // The upgrade: the token in the query names the user, and the connection
  // goes over to a WebSocket session of that user.
  asio::awaitable<void> upgrade(Request& request, const std::string& target,
                                std::chrono::steady_clock::time_point started) {
    std::string token = query_parameter(target, protocol::REALTIME_TOKEN_PARAMETER).value_or("");
    auto who = state_.auth.authenticate(token);  // a read: answered here
    if (!who) {
      // Named, not a temporary inside co_await: GCC 12 destroys those twice.
      const ApiResponse answer = who.error().fault == Fault::Unavailable
                                     ? error_response(503, "unavailable", "сервер временно недоступен")
                                     : error_response(401, "unauthorized", "требуется авторизация");
      co_await refuse_upgrade(request, answer, started);
      co_return;
    }
    const std::string detail = "user=" + log_text(who->user_id, 64);
    if (!state_.hub.accepting()) {
      // Live events do not reach this instance now: the client tries again later.
      ApiResponse answer = error_response(503, "unavailable", "события недоступны");
      answer.headers.emplace_back("Retry-After", "1");
      answer.log_detail = detail + " live events unavailable";
      co_await refuse_upgrade(request, answer, started);
      co_return;
    }
    if (open_websocket(state_, *stream_, slot_, *who, source_, request, started, detail)) {
      stream_.reset();  // the WebSocket session has it now
      co_return;
    }
    ApiResponse answer = error_response(429, "too_many_connections", "слишком много подключений");
    answer.headers.emplace_back("Retry-After", "10");
    answer.log_detail = detail + " websockets at the cap of " +
                        std::to_string(state_.options.max_websockets_per_user) + " for one user";
    co_await refuse_upgrade(request, answer, started);
  }

  // The upgrade refused with `answer`; the connection ends.
  asio::awaitable<void> refuse_upgrade(Request& request, const ApiResponse& answer,
                                       std::chrono::steady_clock::time_point started) {
    Response response = make_response(request, answer);
    response.keep_alive(false);
    state_.metrics.request(ENDPOINT_COUNT, response.result_int());
    co_await send(response);
    state_.log.request(source_, request.method_string(), WS_PATH, response.result_int(), started,
                       answer.log_detail);
  }

  // Answers a request that could not be read, then the connection ends.
  asio::awaitable<void> refuse(unsigned status, std::string_view code, std::string_view message) {
    Request request;
    request.version(11);
    request.keep_alive(false);
    Response response = make_response(request, error_response(status, code, message));
    response.keep_alive(false);
    state_.metrics.request(state_.metrics.other_route(), status);
    co_await send(response);
    state_.log.request(source_, "-", "-", status, std::chrono::steady_clock::now());
  }

  Response make_response(const Request& request, const ApiResponse& answer) {
    Response response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::server, SERVER_NAME);
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = answer.body;
    response.keep_alive(request.keep_alive() && !state_.stopping);
    response.prepare_payload();
    return response;
  }

  asio::awaitable<bool> send(Response& response) {
    beast::get_lowest_layer(*stream_).expires_after(state_.options.request_timeout);
    auto [ec, n] = co_await http::async_write(*stream_, response, use_tuple);
    co_return !ec;
  }

  // The client's address: the peer's own, or, when the peer is a trusted proxy,
  // the nearest address in X-Forwarded-For that is not one.
  std::string client_source(const Request& request) const {
    const std::string& peer = slot_->peer();
    if (!state_.trusted_proxy(peer)) return peer;
    auto forwarded = request.find("X-Forwarded-For");
    if (forwarded == request.end()) return peer;
    std::string_view list = forwarded->value();
    while (!list.empty()) {
      std::size_t comma = list.rfind(',');
      std::string_view entry = comma == std::string_view::npos ? list : list.substr(comma + 1);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(0, comma);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      error_code ec;
      auto address = asio::ip::make_address(entry, ec);
      if (ec) return peer;  // a list the proxy did not write
      std::string text = address.to_string();
      if (!state_.trusted_proxy(text)) return text;
    }
    return peer;
  }

  ServerState& state_;
  std::optional<Stream> stream_;
  asio::any_io_executor executor_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::string source_;  // the client's, which differs from the peer behind a trusted proxy
  bool idle_ = false;
};

}  // namespace kc::server
