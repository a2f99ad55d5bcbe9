/*
 * Runs a scriptable HTTP/1.1 server on one background thread, with a coroutine for each accepted
 * connection. The constructor opens the listener and starts the thread; accept_loop() then spawns
 * serve(), directly or after a TLS handshake, and serve() reads, records and answers requests
 * until the connection ends or is handed to an upgrade handler. Test threads share the script,
 * handlers, records and counters with it under one mutex, and the wait methods sleep on a
 * condition variable that is notified when a record or counter is added to. stop() joins the
 * thread before it destroys the io_context, so no coroutine is running when its frame goes away.
 */
#include "support/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace kc::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

// Awaited operations return their error code in a tuple instead of throwing, so a client that
// disconnects is an ordinary branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative char values other
           // than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equal_ignoring_case(h.first, name); });
}

// A raw reply is returned untouched, so its status, headers, body and content_length have no
// effect.
std::string answer_bytes(const Reply& reply) {
  if (reply.raw) return *reply.raw;
  http::status known = http::int_to_status(reply.status);
  // Codes that Beast does not know still go out with their own number: 299 becomes "HTTP/1.1 299
  // Unknown".
  std::string reason = known == http::status::unknown ? "Unknown" : std::string(http::obsolete_reason(known));
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // A Content-Length given in the headers wins, even when it differs from the body's real size.
  if (reply.content_length && !has_header(reply.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += reply.body;
  return out;
}

// These two overloads let the templates below reach the TCP socket under either kind of stream.
tcp::socket& socket_of(tcp::socket& socket) { return socket; }
tcp::socket& socket_of(TlsStream& stream) { return stream.next_layer(); }

// Ends the connection at TCP level for both stream kinds, without a TLS closing message. Errors
// are ignored because the peer may already have gone.
template <typename Stream>
void close(Stream& stream) {
  boost::system::error_code ignored;
  socket_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
  socket_of(stream).close(ignored);
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return {};
}

// The qualifier is needed because the member's own name hides the free function.
bool RecordedRequest::has_header(std::string_view name) const { return test::has_header(headers, name); }

Reply Reply::json(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = std::move(body);
  return reply;
}

// The action stays Answer, so raw bytes take the normal write path, and close_after and delay
// still apply.
Reply Reply::bytes(std::string raw) {
  Reply reply;
  reply.raw = std::move(raw);
  return reply;
}

Reply Reply::close() {
  Reply reply;
  reply.action = Action::Close;
  return reply;
}

Reply Reply::stall() {
  Reply reply;
  reply.action = Action::Stall;
  return reply;
}

// Holds the whole state of the server. The TLS context and port are set before the thread starts
// and stay unchanged afterwards, so they are read without the lock.
struct TestServer::Impl {
  explicit Impl(const TestServerOptions& options) {
    io.emplace();
    acceptor.emplace(*io);
    if (options.tls != nullptr) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->certificate_chain_pem));
      tls->use_private_key(asio::buffer(options.tls->private_key_pem), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor->open(endpoint.protocol());
    // Lets a fixed port be bound again while connections from an earlier run still linger in the
    // system.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    // The requested port may be 0, so the real one is read back from the bound socket.
    port = acceptor->local_endpoint().port();
    // The accept loop is queued before the thread starts, because run() returns at once when the
    // io_context has no work.
    asio::co_spawn(*io, accept_loop(), report_failure);
    thread = std::thread([this] { io->run(); });
  }

  // Called when a spawned coroutine ends, with a null pointer if nothing was thrown. An exception,
  // for example from a test's handler, is printed here; if it escaped, it would leave run() and
  // terminate the process.
  static void report_failure(const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "test server: " << e.what() << '\n';
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) {
        // Only a closed acceptor ends the loop; other accept errors are passed over so that one
        // failed connection does not stop the server.
        if (!acceptor->is_open()) co_return;
        continue;
      }
      std::size_t id = 0;
      {
        std::lock_guard lock(mutex);
        // Incrementing first makes the ids start at 1. The connection is counted before any TLS
        // handshake, so one whose handshake fails is included.
        id = ++connections;
      }
      changed.notify_all();
      if (tls) {
        asio::co_spawn(*io, serve_tls(std::move(socket), id), report_failure);
      } else {
        asio::co_spawn(*io, serve(std::move(socket), id), report_failure);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t id) {
    TlsStream stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;  // e.g. the client refused the certificate
    co_await serve(std::move(stream), id);
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream, std::size_t id) {
    // The buffer outlives each request, because a read may already have taken in the start of the
    // next one. The parser is made anew each time, since it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 268435456 bytes, or 256 MiB; a larger body makes the read fail and the
      // connection close.
      parser.body_limit(std::uint64_t{256} << 20);
      auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // A client that closes after its last answer also ends up here, so this is the usual end of
      // a kept-alive connection. A request that was not read completely is not recorded.
      if (read_ec) {
        close(stream);
        note_closed();
        co_return;
      }
      UpgradeRequest request = parser.release();
      RecordedRequest record = record_of(request, id);

      if (beast::websocket::is_upgrade(request)) {
        UpgradeHandler plain_handler;
        TlsUpgradeHandler tls_handler;
        {
          std::lock_guard lock(mutex);
          plain_handler = upgrade;
          tls_handler = tls_upgrade;
        }
        // The choice is made at compile time because each handler type accepts only its own stream
        // type; the other call would not compile.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          if (plain_handler) {
            // Recording comes before the hand-over, so waiting tests see the request even while
            // the handler runs. The connection then belongs to the handler and is not counted in
            // `closed`.
            add(std::move(record));
            plain_handler(std::move(stream), std::move(request));
            co_return;
          }
        } else {
          if (tls_handler) {
            add(std::move(record));
            tls_handler(std::move(stream), std::move(request));
            co_return;
          }
        }
      }

      // The reply is chosen before the record is moved away, so a handler that asks for
      // request_count() does not find its own request in it. Recording precedes the delay and the
      // write, so wait_for_requests() can return before the client has its answer.
      Reply reply = next_reply(record);
      add(std::move(record));
      if (reply.delay.count() > 0) {
        // The timer suspends this coroutine only; other connections are served meanwhile.
        asio::steady_timer timer(*io, reply.delay);
        co_await timer.async_wait(use_tuple);
      }
      switch (reply.action) {
        case Reply::Action::Close:
          close(stream);
          note_closed();
          co_return;
        case Reply::Action::Stall:
          // Read on, discarding, until the client gives up or the server stops.
          for (;;) {
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
            if (ec) break;
            // The bytes just read were never committed to the buffer, so they are overwritten by
            // the next read. This call drops what was left over from reading the request.
            buffer.consume(buffer.size());
          }
          close(stream);
          note_closed();
          co_return;
        case Reply::Action::Answer:
          break;
      }
      // The write only refers to these bytes, so they must stay alive in the coroutine until it
      // completes.
      const std::string bytes = answer_bytes(reply);
      auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
      // keep_alive() follows the request: HTTP/1.1 stays open unless the client sent "Connection:
      // close", while HTTP/1.0 closes unless it asked to stay open.
      if (write_ec || reply.close_after || !request.keep_alive()) {
        close(stream);
        note_closed();
        co_return;
      }
    }
  }

  RecordedRequest record_of(const UpgradeRequest& request, std::size_t id) const {
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    record.body = request.body();
    record.connection = id;
    record.received = std::chrono::steady_clock::now();
    return record;
  }

  // Scripted replies go first even when a handler is set. The handler runs outside the lock, as
  // the upgrade handlers do.
  Reply next_reply(const RecordedRequest& record) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      if (!scripted.empty()) {
        Reply reply = std::move(scripted.front());
        scripted.pop_front();
        return reply;
      }
      current = handler;
    }
    if (current) return current(record);
    return Reply::json(404, R"({"error":{"message":"not found"}})");
  }

  void note_closed() {
    {
      std::lock_guard lock(mutex);
      ++closed;
    }
    changed.notify_all();
  }

  void add(RecordedRequest record) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(record));
    }
    changed.notify_all();
  }

  // The predicate runs with the mutex held and is tested before sleeping, so a count already
  // reached returns at once. False means it still did not hold at the timeout.
  template <typename Predicate>
  bool wait(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  // The order matters: run() has to return and the thread be joined before anything it uses is
  // destroyed, and the acceptor goes before the io_context it refers to. A second call finds no
  // joinable thread and returns. Call it from another thread than the server's, which cannot join
  // itself.
  void stop() {
    if (!thread.joinable()) return;
    io->stop();
    thread.join();
    acceptor.reset();
    // Destroying the io_context destroys every connection's coroutine, and with
    // it its socket: clients see their connections close now.
    io.reset();
  }

  // Engaged until stop(); the connections' coroutines live in it.
  std::optional<asio::io_context> io;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the fields below it, from the script to the closed count.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> scripted;
  Handler handler;
  UpgradeHandler upgrade;
  TlsUpgradeHandler tls_upgrade;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t closed = 0;  // connections the server has closed
};

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

TestServer::~TestServer() { stop(); }

void TestServer::stop() { impl_->stop(); }

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port);
}

// Appends to what is left of an earlier script: two unused replies and one new one make three.
void TestServer::script(std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  for (Reply& reply : replies) impl_->scripted.push_back(std::move(reply));
}

void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void TestServer::set_upgrade_handler(UpgradeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrade = std::move(handler);
}

void TestServer::set_tls_upgrade_handler(TlsUpgradeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->tls_upgrade = std::move(handler);
}

// Returns a copy, so a test can inspect it while the server goes on recording. The records remain
// available after stop().
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t TestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t TestServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->requests.size() >= count; });
}

bool TestServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->connections >= count; });
}

bool TestServer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->closed >= count; });
}

boost::asio::any_io_executor TestServer::executor() const {
  if (!impl_->io) return {};
  return impl_->io->get_executor();
}

// Binding to port 0 lets the system choose. The acceptor's destructor releases the port on return,
// so nothing reserves it for the caller.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace kc::test
