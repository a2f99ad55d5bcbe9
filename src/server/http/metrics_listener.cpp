/*
 * Answers metrics scrapes over HTTP from a single background thread. start() binds the socket,
 * queues the accept loop and only then starts the thread; the loop spawns one coroutine per
 * admitted connection, which reads requests and writes answers until either side ends it. The
 * open-connection count is shared by the loop and the sessions on that thread, while stop() comes
 * from another thread, so it posts the closing to the io_context and joins.
 */
#include "server/http/metrics_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

#include "kc_version.hpp"
#include "server/handlers/routes.hpp"
#include "server/http/listener.hpp"

namespace kc::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> plain_answer(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::server, kc::SERVER_PRODUCT);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

}  // namespace

// One thread runs the io_context, so the connections, the count of them and the
// acceptor need no strand.
struct MetricsListener::Impl {
  // A copy, so the caller's options may go once start() returns; the metrics are held by
  // reference.
  MetricsOptions options;
  const Metrics& metrics;
  std::size_t open = 0;  // declared before the io_context, whose end destroys the sessions
  // Atomic because stop() sets it on the caller's thread while serve() reads it on the listener's.
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;  // as bound
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  Impl(const MetricsOptions& o, const Metrics& m) : options(o), metrics(m) {}

  // A failure keeps its fault and gains a "metrics: " prefix, to set it apart from the same
  // failure of another listener. The port is read back from the socket because options.port may be
  // 0, where the system picks one. It is written before the thread exists, so port() can read it
  // without a lock.
  Status listen() {
    Status listening = listen_on(acceptor, options.host, options.port);
    if (!listening) return fail(listening.error().fault, "metrics: " + listening.error().message);
    error_code ec;
    port = acceptor.local_endpoint(ec).port();
    return Status{};
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(ioc);
    for (;;) {
      // With use_tuple an error comes back as a value, so a failed accept stays in this loop
      // instead of throwing out of the coroutine.
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of file descriptors or similar: wait a moment instead of spinning.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      // With a limit of 16 and 16 sessions open, the next connection is closed without any HTTP
      // answer.
      if (open >= options.max_connections) continue;  // the socket closes as it goes
      ++open;  // here, not in the session: the next accept may come before it starts
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  // Whatever escapes one connection ends that connection, not the listener.
  asio::awaitable<void> session(tcp::socket socket) {
    // Gives the place back however a started session ends: by return, by exception, or by its
    // frame being destroyed with the io_context. It stands outside the try block, so the stream is
    // gone before the count drops.
    struct Leaving {
      std::size_t& count;
      ~Leaving() { --count; }
    } leaving{open};
    try {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream& stream) {
    // Lives across the loop, since a read may already hold the start of the client's next request.
    // The default limit gives 8192 + 1024 = 9216 bytes; the spare room lets the parser itself
    // report an oversized header, which is answered, before the buffer runs full, which is not.
    beast::flat_buffer buffer(options.header_limit + 1024);
    for (;;) {
      // Covers the wait for the request as well as its reading and the answer.
      stream.expires_after(options.request_timeout);
      // A parser takes one message, so each request needs a fresh one. With empty_body a request
      // that carries a body fails as unexpected_body and is answered with 400.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec == http::error::header_limit || ec == http::error::unexpected_body || ec == http::error::bad_target ||
          ec == http::error::bad_method || ec == http::error::bad_version || ec == http::error::bad_field ||
          ec == http::error::bad_value || ec == http::error::bad_line_ending) {
        // The request did not parse, so its version cannot be relied on and the answer uses 11,
        // HTTP/1.1. The connection ends after it, because where the next request would begin is
        // unknown.
        auto refusal = plain_answer(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                    : http::status::bad_request,
                                    11, "bad request\n");
        refusal.keep_alive(false);
        refusal.prepare_payload();
        co_await http::async_write(stream, refusal, use_tuple);
        break;
      }
      if (ec) co_return;  // the client went, stayed silent, or sent what cannot be answered
      const auto& request = parser.get();
      auto response = answer(request);
      // Once stop() has set the flag, an answer still going out also tells the client that the
      // connection ends.
      response.keep_alive(request.keep_alive() && !stopped);
      // Sets the Content-Length from the body, so it has to follow the last change to the body.
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
      if (write_ec || !response.keep_alive()) break;
    }
    // Ends the sending side after the last answer, so the client sees an orderly end of the
    // stream; the socket closes when the session drops it.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The path is judged before the method: a POST to another path gets 404, a POST to the metrics
  // path 405 with the Allow header. HEAD counts as a wrong method too.
  http::response<http::string_body> answer(const http::request<http::empty_body>& request) const {
    const std::string_view target(request.target().data(), request.target().size());
    if (path_of(target) != METRICS_PATH) {
      return plain_answer(http::status::not_found, request.version(), "not found\n");
    }
    if (request.method() != http::verb::get) {
      auto refusal = plain_answer(http::status::method_not_allowed, request.version(), "method not allowed\n");
      refusal.set(http::field::allow, "GET");
      return refusal;
    }
    auto response = plain_answer(http::status::ok, request.version(), metrics.render());
    response.set(http::field::content_type, METRICS_CONTENT_TYPE);
    response.set(http::field::cache_control, "no-store");
    return response;
  }

  // An exception from a handler leaves ioc.run() without stopping the io_context, so it can be run
  // again without a restart. A normal return means it was stopped or has no work left, and ends
  // the thread.
  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw: the listener goes on.
      }
    }
  }
};

MetricsListener::MetricsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() { stop(); }

// The order matters: binding first lets a failure reach the caller directly, and the accept loop
// is queued before the thread starts because run() returns at once when there is no work. The
// thread keeps a reference to the Impl, which stays put on the heap when its unique_ptr moves into
// the listener.
Result<std::unique_ptr<MetricsListener>> MetricsListener::start(const MetricsOptions& options,
                                                                const Metrics& metrics) {
  auto impl = std::make_unique<Impl>(options, metrics);
  if (Status listening = impl->listen(); !listening) return listening.error();
  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([&s = *impl] { s.run(); });
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

// Empty once the acceptor is closed, whereas port() goes on returning the port that was bound.
std::string MetricsListener::address() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(endpoint);
}

std::uint16_t MetricsListener::port() const { return impl_->port; }

// The first call does the work; a later one returns at once, even if the first is still joining.
// It must come from a thread other than the listener's, which cannot join itself.
void MetricsListener::stop() {
  auto& s = *impl_;
  if (s.stopped.exchange(true)) return;
  // Scrapes in flight are cut short: nothing here is worth waiting for.
  asio::post(s.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    s.ioc.stop();
  });
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace kc::server
