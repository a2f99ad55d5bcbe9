/*
 * Runs a loopback WebSocket server on a background thread and keeps a mutex-guarded log of what
 * clients do, which test threads query or wait on. A connection from the accept loop passes an
 * optional TLS handshake and an HTTP read before `serve` decides what happens to it, while
 * `accept_upgrade` enters at `serve` with a request already read. Observations go into `State`
 * through `update`, which wakes the `wait_for_*` calls. Test actions travel the other way: `act`
 * picks a session, runs a coroutine on its executor and blocks the calling thread for the result.
 * The destructor stops and joins the loop before it closes sockets.
 */
#include "support/ws_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kc::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes `co_await` yield a tuple that starts with the error code instead of throwing, so a lost
// connection is an ordinary branch in the coroutines below.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);
// How long `act` blocks for a result. A burst gets six times this, 60 seconds.
constexpr auto kActionTimeout = 10s;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: `std::equal` with three iterators reads as many characters
  // from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `std::tolower` is undefined for negative values, which a plain `char` can hold, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool WsHandshake::has_header(std::string_view name) const { return header(name).has_value(); }

// A repeated header gives its first value in the order received. A header that is present but
// empty gives an empty string, so `has_header` is still true for it.
std::optional<std::string> WsHandshake::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// Finds the token only as the first query parameter: "/api/v1/ws?access_token=abc" gives "abc",
// but "/api/v1/ws?x=1&access_token=abc" gives nothing. "?access_token=" gives an empty string,
// which differs from no token here.
std::optional<std::string> WsHandshake::access_token() const {
  std::size_t query = target.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(query + 1);
  constexpr std::string_view key = "access_token=";
  if (!rest.starts_with(key)) return std::nullopt;
  // The client does not escape the token, so everything after the key belongs to it.
  return std::string(rest.substr(key.size()));
}

// One accepted WebSocket connection, plain or over TLS.
struct WsPeer::Session {
  explicit Session(bool on_own_loop) : own_loop(on_own_loop) {}
  virtual ~Session() = default;
  // Work on the stream has to run here, because test threads must not touch it while the session's
  // coroutine uses it.
  virtual asio::any_io_executor executor() = 0;
  // Runs on the session's executor.
  virtual asio::awaitable<bool> perform(WsPeer::Action action, std::string payload) = 0;
  // Must run on the session's executor, or after the thread that drives that executor has been
  // joined.
  virtual void close_socket() = 0;

  const bool own_loop;  // runs on the peer's own thread, not on an HTTP server's
  std::size_t index = 0;
  bool open = true;  // guarded by State::mutex, like closed_at
  // Holds a real time only once `open` is false; both are set in one locked step.
  Clock::time_point closed_at;
};

// Shared by the coroutines and the test threads. The coroutines hold it by `shared_ptr`, so one
// running on an HTTP server's loop can still record after the peer is gone. While the peer lives,
// `sessions` only grows, which keeps session indices valid.
struct WsPeer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  UpgradeMode mode = UpgradeMode::Accept;
  std::function<bool(const std::string&)> token_check;
  std::size_t tcp_connections = 0;
  std::size_t pongs = 0;
  std::size_t pings = 0;
  std::size_t held_closed = 0;
  // A request whose client gave up stays listed until the next `release_held()`, where cancelling
  // its timer has no effect.
  std::vector<std::shared_ptr<asio::steady_timer>> held;  // one per held request
  std::vector<WsHandshake> handshakes;
  std::vector<WsFrame> frames;
  std::vector<std::shared_ptr<Session>> sessions;

  // The predicate runs with the mutex held, so it must read the fields directly. Calling a locking
  // accessor such as `frames()` from it would lock the same non-recursive mutex twice. On time-out
  // the result is the predicate's last value.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }

  template <class F>
  void update(F f) {
    {
      // `f` runs under the lock and must not call `update` or a locking accessor. The inner scope
      // ends before the notification, so a woken waiter does not run straight into a mutex still
      // held here.
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

// Members are destroyed in reverse order, so the context goes before `tls`. Destroying the context
// also destroys the coroutines still suspended on it, together with their TLS streams.
struct WsPeer::Loop {
  std::optional<asio::ssl::context> tls;  // outlives the streams built on it
  asio::io_context context{1};
  // Keeps the thread running while nothing listens.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  // The constructor and destructor touch it directly, before the thread starts and after it has
  // been joined.
  std::shared_ptr<tcp::acceptor> acceptor;  // guarded by running on `context`
  std::thread thread;
};

namespace {

using State = WsPeer::State;
using Session = WsPeer::Session;

// Reaches through the WebSocket and TLS layers to the TCP socket, so the client gets neither a
// Close frame nor a TLS shutdown. An error is ignored because the socket may already be closed.
template <class Stream>
void close_lowest(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

// Borrows the stream from the calling coroutine, which must keep it alive by awaiting the result.
// For 403 the body is "Forbidden".
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& request, http::status status) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain");
  response.body() = std::string(http::obsolete_reason(status));
  response.keep_alive(false);
  // Has to follow the body assignment, since it derives Content-Length from the body.
  response.prepare_payload();
  co_await http::async_write(stream, response, use_result);
  close_lowest(stream);
}

template <class Stream>
struct SessionOn final : WsPeer::Session {
  SessionOn(Stream stream, bool on_own_loop) : Session(on_own_loop), ws(std::move(stream)) {}

  asio::any_io_executor executor() override { return ws.get_executor(); }

  // The payload is taken by value so that it lives in the coroutine frame while a suspended write
  // still points into it. The session itself must be kept alive by the caller.
  asio::awaitable<bool> perform(WsPeer::Action action, std::string payload) override {
    using Action = WsPeer::Action;
    switch (action) {
      case Action::Text:
      case Action::Binary: {
        ws.text(action == Action::Text);
        auto [ec, size] = co_await ws.async_write(asio::buffer(payload), use_result);
        co_return !ec;
      }
      case Action::TextBurst: {
        ws.text(true);
        std::string_view rest = payload;
        while (!rest.empty()) {
          // Without a line feed `find` gives `npos`, and `min` turns that into the rest of the
          // text. "a\n\nb" is sent as "a", an empty frame and "b"; "a\n" is sent as "a" alone,
          // since removing two characters empties the rest.
          const std::size_t end = std::min(rest.find('\n'), rest.size());
          auto [ec, size] = co_await ws.async_write(asio::buffer(rest.data(), end), use_result);
          if (ec) co_return false;
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        co_return true;
      }
      case Action::Ping: {
        // A ping payload holds at most 125 bytes. A longer one throws while `ping_data` is built,
        // and `act` turns the exception into false.
        auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), use_result);
        co_return !ec;
      }
      case Action::Close: {
        // Completes after the closing handshake and not just after the Close frame is written, so
        // a client that does not answer can keep `act` waiting up to its limit.
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_result);
        co_return !ec;
      }
      case Action::Drop: {
        error_code ec;
        auto& socket = beast::get_lowest_layer(ws);
        // Lingering with a zero timeout makes the close below send a reset and discard unsent
        // data, instead of an orderly shutdown. The pending read in `serve` then fails and marks
        // the session closed.
        socket.set_option(tcp::socket::linger(true, 0), ec);
        socket.close(ec);
        co_return !ec;
      }
    }
    co_return false;
  }

  void close_socket() override { close_lowest(ws); }

  websocket::stream<Stream> ws;
};

// Settles a request in a fixed order: a wrong path gets 404 whatever the token or mode, a failed
// token 401, and only then does the mode count. The request is logged before it is answered, so
// refused and dropped ones appear in `handshakes()` too.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<State> state, Stream stream, http::request<http::string_body> request,
                            bool own_loop) {
  WsHandshake record;
  record.target = std::string(request.target());
  for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
  record.at = Clock::now();
  std::string_view path = request.target();
  // Cuts the query off, so "/api/v1/ws?access_token=abc" compares as "/api/v1/ws". Without a '?'
  // the whole target is kept.
  path = path.substr(0, path.find('?'));
  const bool right_path = path == WS_PEER_PATH && websocket::is_upgrade(request);

  UpgradeMode mode = UpgradeMode::Accept;
  std::function<bool(const std::string&)> token_check;
  // Copies the check under the lock and calls it outside, so that the test's function may use the
  // peer's accessors without deadlock.
  state->update([&] { token_check = state->token_check; });
  // A request without a token reaches the check as an empty string.
  const bool token_passes = !token_check || token_check(record.access_token().value_or(""));
  state->update([&] {
    // The mode is read in the same locked step that logs the handshake. Once `wait_for_handshakes`
    // has seen this request, a later `set_upgrade_mode` no longer changes its outcome.
    mode = state->mode;
    record.accepted =
        right_path && token_passes && (mode == UpgradeMode::Accept || mode == UpgradeMode::AcceptThenMute);
    state->handshakes.push_back(record);
  });

  if (right_path && !token_passes) {
    co_await refuse(stream, request, http::status::unauthorized);
    co_return;
  }
  if (!right_path || mode == UpgradeMode::Refuse) {
    co_await refuse(stream, request, right_path ? http::status::forbidden : http::status::not_found);
    co_return;
  }
  if (mode == UpgradeMode::Drop) {
    close_lowest(stream);
    co_return;
  }
  if (mode == UpgradeMode::Hold) {
    // Waits for release_held(), or for the client to close the connection.
    using namespace asio::experimental::awaitable_operators;
    // With the latest possible expiry the timer serves as a signal: it ends by being cancelled.
    auto release = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
    state->update([&] { state->held.push_back(release); });
    // The first wait to finish cancels the other. Errors arrive as tuple values, so a cancelled
    // timer counts as a normal finish with index 0.
    auto outcome = co_await (release->async_wait(use_result) ||
                             beast::get_lowest_layer(stream).async_wait(tcp::socket::wait_read, use_result));
    // The client has nothing to send before it gets its answer, so a readable socket is taken as
    // the client closing. Returning destroys the stream and with it the connection.
    if (outcome.index() == 1) {
      state->update([&] { ++state->held_closed; });
      co_return;
    }
  }
  const bool mute = mode == UpgradeMode::AcceptThenMute;

  auto session = std::make_shared<SessionOn<Stream>>(std::move(stream), own_loop);
  // The state owns the session, and the session's stream owns this callback. A strong pointer here
  // would close that circle and keep them all alive.
  std::weak_ptr<State> weak_state = state;
  // Beast calls this from within a read, so pings and pongs are counted while `async_read` below
  // is running.
  session->ws.control_callback([weak_state](websocket::frame_type kind, std::string_view) {
    auto s = weak_state.lock();
    if (!s) return;
    if (kind == websocket::frame_type::pong) s->update([&] { ++s->pongs; });
    if (kind == websocket::frame_type::ping) s->update([&] { ++s->pings; });
  });
  // The request was read earlier, so it is passed in; otherwise Beast would wait for another one
  // on the stream.
  auto [accept_ec] = co_await session->ws.async_accept(request, use_result);
  if (accept_ec) co_return;
  // Index and position are fixed in one locked step, so the index stored in a frame finds its
  // session. Listing the session after the accept keeps `act` from writing before the 101 answer
  // is out.
  state->update([&] {
    session->index = state->sessions.size();
    state->sessions.push_back(session);
  });

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await session->ws.async_read(buffer, use_result);
    if (ec) break;
    WsFrame frame{beast::buffers_to_string(buffer.data()), session->ws.got_text(), session->index, Clock::now()};
    // `async_read` appends to the buffer, so without this the next frame would begin with the data
    // of this one. It must follow the copy into `frame`.
    buffer.consume(buffer.size());
    state->update([&] { state->frames.push_back(std::move(frame)); });
    // This path does not reach the update after the loop, so a muted session stays reported as
    // open even if the client leaves.
    if (mute) {
      // Never reads again, so nothing answers the client's pings; the peer's
      // destruction ends the wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_result);
      co_return;
    }
  }
  // Reached when a read fails, whether by a closing handshake, a lost connection or the peer's own
  // `drop`.
  state->update([&] {
    session->open = false;
    session->closed_at = Clock::now();
  });
}

template <class Stream>
asio::awaitable<void> read_upgrade_request(std::shared_ptr<State> state, Stream stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, size] = co_await http::async_read(stream, buffer, request, use_result);
  // Such a connection shows in `tcp_connections()` but leaves no handshake record. The same holds
  // for a failed TLS handshake below.
  if (ec) co_return;
  co_await serve(std::move(state), std::move(stream), std::move(request), /*own_loop=*/true);
}

asio::awaitable<void> handshake_then_read(std::shared_ptr<State> state, asio::ssl::stream<tcp::socket> stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_result);
  if (ec) co_return;
  co_await read_upgrade_request(std::move(state), std::move(stream));
}

// Holds its own reference to the acceptor, because `stop_listening` resets the member while this
// coroutine is still suspended on the object.
asio::awaitable<void> accept_loop(std::shared_ptr<State> state, std::shared_ptr<tcp::acceptor> acceptor,
                                  asio::ssl::context* tls) {
  for (;;) {
    // A new strand per connection becomes the socket's executor, so the session's coroutine and
    // the actions posted to it do not run at the same time.
    asio::any_io_executor strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, use_result);
    if (ec) {
      // A closed acceptor ends the loop; other accept errors are retried.
      if (!acceptor->is_open()) co_return;
      continue;
    }
    state->update([&] { ++state->tcp_connections; });
    auto executor = socket.get_executor();
    if (tls != nullptr) {
      // The empty handler swallows an exception from the connection's coroutine, so it ends that
      // connection and not the loop's thread.
      asio::co_spawn(executor, handshake_then_read(state, asio::ssl::stream<tcp::socket>(std::move(socket), *tls)),
                     [](std::exception_ptr) {});
    } else {
      asio::co_spawn(executor, read_upgrade_request(state, std::move(socket)), [](std::exception_ptr) {});
    }
  }
}

// Port 0 lets the system choose. A failure throws: the constructor passes it on, while
// `resume_listening` turns it into false.
std::shared_ptr<tcp::acceptor> open_acceptor(asio::io_context& context, unsigned short port) {
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor->open(endpoint.protocol());
  // Must be set before the bind. It lets `resume_listening` take the same port while connections
  // from the earlier listener still linger.
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  return acceptor;
}

// Runs `f` on `executor` and waits for it.
template <class F>
auto run_on(const asio::any_io_executor& executor, F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  // The task stays on the caller's stack, which is why the caller must wait. Calling this from the
  // loop's own thread would make that thread wait for itself.
  asio::post(executor, [&task] { task(); });
  result.wait();
  return result.get();
}

}  // namespace

WsPeer::WsPeer(std::optional<WsPeerTls> tls)
    : state_(std::make_shared<State>()), loop_(std::make_unique<Loop>()), tls_(tls.has_value()) {
  if (tls) {
    auto& context = loop_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(tls->certificate_chain_pem));
    context.use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
  loop_->acceptor = open_acceptor(loop_->context, 0);
  port_ = loop_->acceptor->local_endpoint().port();
  // Spawned before the thread starts, so nothing runs at the same time as this constructor's work
  // on the loop. The TLS context must be complete by now, because the loop gets a pointer to it.
  asio::co_spawn(loop_->context, accept_loop(state_, loop_->acceptor, tls_context()), [](std::exception_ptr) {});
  loop_->thread = std::thread([this] { loop_->context.run(); });
}

WsPeer::~WsPeer() {
  // `stop` makes `run` return without finishing suspended coroutines; these are destroyed later
  // with the context.
  loop_->context.stop();
  loop_->thread.join();
  // Nothing runs the own loop any more: its sockets can be closed from here.
  // Sessions from an upgrade hook run elsewhere and are closed on their strand.
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<asio::steady_timer>> held;  // must go before the loop does
  {
    std::lock_guard lock(state_->mutex);
    // Taken out under the lock, since a session on an HTTP server's loop may still be recording.
    // Left in the state, which is destroyed after the loop, sockets and timers would outlive the
    // `io_context` they belong to.
    sessions.swap(state_->sessions);
    held.swap(state_->held);
  }
  error_code ignored;
  if (loop_->acceptor) loop_->acceptor->close(ignored);
  for (const auto& session : sessions) {
    if (session->own_loop) {
      session->close_socket();
    } else {
      // The captured pointer keeps the session alive until the posted close has run.
      asio::post(session->executor(), [session] { session->close_socket(); });
    }
  }
}

std::string WsPeer::server_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

asio::ssl::context* WsPeer::tls_context() { return loop_->tls ? &*loop_->tls : nullptr; }

void WsPeer::accept_upgrade(tcp::socket socket, http::request<http::string_body> request) {
#ifdef _WIN32
  // A Windows socket stays bound to the completion port of the io_context that
  // accepted it and cannot move to another: it is served on the HTTP server's loop.
  auto executor = asio::make_strand(socket.get_executor());
  asio::co_spawn(executor, serve(state_, tcp::socket(std::move(socket)), std::move(request), /*own_loop=*/false),
                 [](std::exception_ptr) {});
#else
  // Move the connection onto a strand of the peer's own loop: the test thread's
  // actions and the session never run at the same time, and the session lives
  // exactly as long as the peer, whatever becomes of the HTTP server that accepted it.
  error_code ec;
  // Read before `release`, which leaves the socket without a handle to ask.
  auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  tcp::socket on_strand(asio::make_strand(loop_->context));
  // `release` detaches the handle from the HTTP server's loop and `assign` registers it with this
  // one. If either endpoint lookup or handover fails, the connection is given up without a
  // handshake record.
  on_strand.assign(protocol, socket.release(ec), ec);
  if (ec) return;
  auto executor = on_strand.get_executor();
  asio::co_spawn(executor, serve(state_, std::move(on_strand), std::move(request), /*own_loop=*/true),
                 [](std::exception_ptr) {});
#endif
}

void WsPeer::accept_upgrade(asio::ssl::stream<tcp::socket> stream, http::request<http::string_body> request) {
  // The session stays on the stream's executor, so `own_loop` is false and the destructor posts
  // its close there.
  auto executor = stream.get_executor();
  asio::co_spawn(executor, serve(state_, std::move(stream), std::move(request), /*own_loop=*/false),
                 [](std::exception_ptr) {});
}

void WsPeer::set_upgrade_mode(UpgradeMode mode) {
  state_->update([&] { state_->mode = mode; });
}

void WsPeer::set_token_check(std::function<bool(const std::string& token)> accepts) {
  // A request that has already copied the previous check still uses that one.
  state_->update([&] { state_->token_check = std::move(accepts); });
}

void WsPeer::release_held() {
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  // Swapping the list out means that requests held after this call wait for the next release. The
  // mode itself does not change.
  state_->update([&] { held.swap(state_->held); });
  // The cancel is posted to the timer's executor because the coroutine lists its timer before it
  // starts to wait. By the time the cancel runs there, the wait has begun; a direct call could
  // come too early and be lost.
  for (auto& timer : held) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void WsPeer::stop_listening() {
  // Closing on the loop's thread avoids a race with the pending accept, which then fails and ends
  // `accept_loop`.
  run_on(loop_->context.get_executor(), [this] {
    error_code ignored;
    if (loop_->acceptor) loop_->acceptor->close(ignored);
    loop_->acceptor.reset();
    return true;
  });
}

bool WsPeer::resume_listening() {
  return run_on(loop_->context.get_executor(), [this] {
    try {
      loop_->acceptor = open_acceptor(loop_->context, port_);
    } catch (const std::exception&) {
      return false;
    }
    // The previous accept loop ended with its acceptor, so the new acceptor needs its own.
    asio::co_spawn(loop_->context, accept_loop(state_, loop_->acceptor, tls_context()), [](std::exception_ptr) {});
    return true;
  });
}

std::size_t WsPeer::tcp_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->tcp_connections;
}

std::vector<WsHandshake> WsPeer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<WsFrame> WsPeer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<WsFrame> WsPeer::frames_of(std::size_t session) const {
  std::vector<WsFrame> result;
  // `frames()` returns a copy, so moving out of it leaves the log intact.
  for (WsFrame& frame : frames()) {
    if (frame.session == session) result.push_back(std::move(frame));
  }
  return result;
}

std::size_t WsPeer::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

bool WsPeer::session_open(std::size_t session) const {
  std::lock_guard lock(state_->mutex);
  // An index that does not exist yet gives false, just like a closed session.
  return session < state_->sessions.size() && state_->sessions[session]->open;
}

std::optional<Clock::time_point> WsPeer::session_closed_at(std::size_t session) const {
  std::lock_guard lock(state_->mutex);
  if (session >= state_->sessions.size() || state_->sessions[session]->open) return std::nullopt;
  return state_->sessions[session]->closed_at;
}

std::size_t WsPeer::pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

std::size_t WsPeer::pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

std::size_t WsPeer::held_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_closed;
}

// Counters are totals since construction and are not reset, so a wait for 2 succeeds at once if
// two pings came before the call.
bool WsPeer::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->pings >= count; });
}

bool WsPeer::wait_for_held_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->held_closed >= count; });
}

bool WsPeer::wait_for_tcp_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->tcp_connections >= count; });
}

bool WsPeer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->handshakes.size() >= count; });
}

bool WsPeer::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->frames.size() >= count; });
}

bool WsPeer::wait_for_session_frames(std::size_t session, std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->frames.begin(), state_->frames.end(),
                                                  [&](const WsFrame& f) { return f.session == session; })) >= count;
  });
}

// Sessions are listed after the 101 answer, later than their handshakes. Waiting here, and not for
// the handshake, ensures that an action finds its session.
bool WsPeer::wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->sessions.size() >= count; });
}

bool WsPeer::wait_for_session_closed(std::size_t session, std::chrono::milliseconds timeout) const {
  // An index not yet in use keeps waiting instead of failing, so the call may come before the
  // session exists.
  return state_->wait(timeout, [&] { return session < state_->sessions.size() && !state_->sessions[session]->open; });
}

bool WsPeer::wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait(timeout, [&] { return state_->pongs >= count; });
}

bool WsPeer::send_text(std::string text, std::optional<std::size_t> session) {
  return act(session, Action::Text, std::move(text));
}

bool WsPeer::send_text_burst(std::string lines, std::optional<std::size_t> session) {
  return act(session, Action::TextBurst, std::move(lines));
}

bool WsPeer::send_binary(std::string data, std::optional<std::size_t> session) {
  return act(session, Action::Binary, std::move(data));
}

bool WsPeer::send_ping(std::string payload, std::optional<std::size_t> session) {
  return act(session, Action::Ping, std::move(payload));
}

bool WsPeer::send_close(std::optional<std::size_t> session) { return act(session, Action::Close, {}); }

bool WsPeer::drop(std::optional<std::size_t> session) { return act(session, Action::Drop, {}); }

bool WsPeer::act(std::optional<std::size_t> session, Action action, std::string payload) {
  std::shared_ptr<Session> target;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->sessions.empty()) return false;
    // With three sessions the default is index 2, even if that session has closed.
    std::size_t index = session.value_or(state_->sessions.size() - 1);
    if (index >= state_->sessions.size()) return false;
    // The pointer is copied and the lock released before the wait below; holding it would block
    // the session's coroutine in `update`.
    target = state_->sessions[index];
  }
  auto executor = target->executor();
  // Captures nothing: the coroutine can outlive this call after a time-out, and captures would die
  // with the lambda, whereas parameters live in the coroutine frame.
  auto run = [](std::shared_ptr<Session> on, Action a, std::string p) -> asio::awaitable<bool> {
    co_return co_await on->perform(a, std::move(p));
  };
  std::future<bool> done = asio::co_spawn(executor, run(target, action, std::move(payload)), asio::use_future);
  // A burst takes as long as the client needs to read it.
  const auto limit = action == Action::TextBurst ? 6 * kActionTimeout : kActionTimeout;
  // A time-out gives up the wait but does not cancel the action, which may still complete later.
  if (done.wait_for(limit) != std::future_status::ready) return false;
  try {
    return done.get();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kc::test
