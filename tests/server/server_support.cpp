/*
 * Drives the server for tests in two ways, as an instance inside the test process and as the built
 * executable in a child process, with blocking clients over loopback. After its handshake a
 * WebSocket client does its socket work on the ClientLoop's thread; the test thread takes frames
 * from a queue under a mutex, or waits on a promise until posted work is done. A ClientLoop must
 * therefore outlive its clients. ServerFixture keeps its folder, settings and clock offsets across
 * restarts, so a new instance carries on with the same data and time.
 */
#include "server_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <sstream>

#include "server/store/sqlite_store.hpp"
#include "server/store/store.hpp"


namespace kc::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::random_device random;
  // The process id and a random number keep test programs that run at the same time out of each
  // other's folders.
  path_ = std::filesystem::temp_directory_path() /
          ("kc-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
  // Owner-only, as the server makes its own data folder: a server run on it has
  // nothing to tighten and nothing to say about it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored; the throwing form would end the process from
  // inside a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- raw connection ----

RawConnection::RawConnection(std::uint16_t port, int receive_buffer, const char* from) {
  // Close-on-exec keeps the socket out of child processes, which would otherwise hold the
  // connection open after this object closes it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect(), because TCP settles its window scaling in the handshake.
  if (receive_buffer > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from != nullptr) {
    sockaddr_in local{};
    // The port stays 0, so the kernel picks a free one at the given address.
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is recorded as a closed peer: nothing throws, and every later read returns
  // false at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) peer_closed_ = true;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
// would end the test process. The result is dropped; a test learns of the close by reading.
void RawConnection::send(std::string_view bytes) {
  (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
  // Worked out afresh from the deadline, so repeated calls share one time budget: with 5 s in all
  // and data after 2 s, the next poll waits at most 3 s.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Time that has run out must stop here, since poll() takes a negative timeout as "wait for
  // ever". Less than a millisecond left rounds to 0 and counts as run out.
  if (left.count() <= 0 || peer_closed_) return false;
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // 0 is an orderly close and a negative value an error such as a reset; both end the connection
  // for good.
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  received_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool RawConnection::upgrade_to_websocket(const std::string& access_token) {
  send("GET /api/v1/ws?access_token=" + access_token +
       " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // Searching backwards from position 0 can match only at the very start, so this must be the
  // first answer read on the connection. Bytes that arrive in the same chunk after the headers
  // stay in `received_`.
  return read_until("\r\n\r\n") && received_.rfind("HTTP/1.1 101 ", 0) == 0;
}

// Searches everything received since the connection was made, not just new bytes: text that came
// earlier matches at once, without a read.
bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool RawConnection::closed_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop ends on a close or on a time-out, and `peer_closed_` tells which.
  while (read_some(deadline)) {
  }
  return peer_closed_;
}

// ---- WebSocket client ----

struct ClientLoop::Impl {
  // The order of these members matters, as they are initialised in it: the thread calls run() at
  // once and needs the context ready. The work guard keeps run() from returning while no client
  // has anything pending.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
};

ClientLoop::ClientLoop() : impl_(std::make_unique<Impl>()) {}
ClientLoop::~ClientLoop() {
  impl_->work.reset();
  // stop() drops handlers still queued, so a WsClient must be gone before this: its destructor
  // waits for a handler that would then never run.
  impl_->ioc.stop();
  impl_->thread.join();
}

// Shared between the WsClient and its pending handlers, so it stays alive until the last read has
// finished. Once reading starts, `ws` and `buffer` belong to the strand; `frames`, `closed` and
// `close_code` are guarded by `mutex`.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  explicit Impl(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> frames;
  bool closed = false;
  unsigned close_code = 0;

  // Starts one read, whose handler starts the next, so there are never two at once, which Beast
  // does not allow. After an error the chain stops.
  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      std::lock_guard lock(self->mutex);
      if (ec) {
        self->closed = true;
        // Stays 0 when the connection ended without a close frame.
        self->close_code = self->ws.reason().code;
        self->changed.notify_all();
        return;
      }
      self->frames.push_back(beast::buffers_to_string(self->buffer.data()));
      // async_read appends to the buffer; without this each frame would begin with the text of
      // those before it.
      self->buffer.clear();
      self->changed.notify_all();
      // Called with the mutex held. This cannot deadlock, because Asio never runs a handler from
      // inside the call that starts the operation.
      self->read_next();
    });
  }
};

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket is closed on its strand, as it must not be used from two threads at once. That ends
// the pending read with an error, and its handler lets go of the Impl. Waiting is needed because
// `done` lives on this stack.
WsClient::~WsClient() {
  std::promise<void> done;
  asio::post(impl_->ws.get_executor(), [impl = impl_, &done] {
    boost::system::error_code ignored;
    // Closes the TCP connection directly, so the server gets no WebSocket close frame.
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::unique_ptr<WsClient> WsClient::connect(ClientLoop& loop, std::uint16_t port, const std::string& token,
                                            unsigned* refused_status) {
  auto impl = std::make_shared<Impl>(loop.impl().ioc);
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(impl->ws).socket();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // No HTTP answer exists yet, so `refused_status` is left untouched.
  if (ec) return nullptr;
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1", "/api/v1/ws?access_token=" + token, ec);
  if (ec) {
    if (refused_status) *refused_status = response.result_int();
    return nullptr;
  }
  // Posted rather than called, so that from here on only the strand touches the stream.
  asio::post(impl->ws.get_executor(), [impl] { impl->read_next(); });
  return std::unique_ptr<WsClient>(new WsClient(impl));
}

std::optional<Json> WsClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Wakes for a frame or for the end of the connection. Frames that came before the end are still
  // handed out one by one; only an empty queue gives nullopt.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->frames.empty() || impl_->closed; })) {
    return std::nullopt;
  }
  if (impl_->frames.empty()) return std::nullopt;
  std::string text = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  // Exceptions are off: a frame that is not JSON comes back as a discarded value, not as nullopt.
  return Json::parse(text, nullptr, false);
}

std::size_t WsClient::pending() {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames.size();
}

// Queued frames are left for next(). A connection that has already ended answers at once.
std::optional<unsigned> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
  return impl_->close_code;
}

namespace {
// Blocks until the write has finished, which keeps `bytes` and `done` alive for the handlers that
// refer to them and stops two writes from one thread overlapping. A write error is not reported.
// Calling this on the loop's own thread would wait for ever.
void write_frame(const std::shared_ptr<WsClient::Impl>& impl, std::string bytes, bool text) {
  std::promise<void> done;
  asio::post(impl->ws.get_executor(), [impl, &bytes, text, &done] {
    impl->ws.text(text);
    impl->ws.async_write(asio::buffer(bytes), [&done](boost::system::error_code, std::size_t) { done.set_value(); });
  });
  done.get_future().wait();
}
}  // namespace

void WsClient::send_text(const std::string& text) { write_frame(impl_, text, true); }
void WsClient::send_binary(const std::string& bytes) { write_frame(impl_, bytes, false); }

// ---- in-process server ----

ServeSettings ServerFixture::fixture_settings() {
  ServeSettings settings;
  // Port 0 lets the system choose a free port; port() tells which.
  settings.http.port = 0;
  settings.http.network_threads = 2;
  settings.http.worker_threads = 2;
  settings.http.password_threads = 1;
  settings.http.shutdown_grace = 3s;
  settings.http.log = [](std::string_view) {};
  settings.say = [](std::string_view) {};
  // Tests send in bursts as one user; the test of the send limit sets its own.
  settings.send_limits.per_second = 0;
  settings.password_cost = PasswordCost::minimum();
  return settings;
}

bool fixture_store_is_postgresql() {
  const char* store = std::getenv("KC_TEST_STORE");
  return store != nullptr && std::string_view(store) == "postgresql";
}

ServerFixture::ServerFixture(ServeSettings settings)
    : settings_(std::move(settings)),
      clock_offset_(std::make_shared<std::atomic<std::int64_t>>(0)),
      wall_step_(std::make_shared<std::atomic<std::int64_t>>(0)) {
  // Replaces any data directory the caller set, as the clocks below replace the caller's. A
  // database URI from the caller is kept and wins over KC_TEST_STORE.
  settings_.data_dir = dir_.path();
  if (settings_.database.empty() && fixture_store_is_postgresql()) {
    // Throws instead of falling back to SQLite, so a run meant for PostgreSQL cannot pass without
    // it.
    if (auto why = support::postgres_unavailable()) throw std::runtime_error("PostgreSQL: " + *why);
    database_ = std::make_unique<support::TestDatabase>();
    settings_.database = database_->uri();
  }
  // The lambdas share the counters with the fixture, so a running server sees a change without a
  // restart; they are atomic because server threads read them. After advance(60s) and
  // step_wall_clock(-3600s) this clock is 3540 s behind real time, while the monotonic one is 60 s
  // ahead.
  settings_.clock = [offset = clock_offset_, step = wall_step_] {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset->load() + step->load());
  };
  // Limits follow the monotonic clock: advance() moves it as well.
  settings_.monotonic = [offset = clock_offset_] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
  };
  restart();
}

ServerFixture::~ServerFixture() { stop(); }

void ServerFixture::stop() {
  // There is no instance yet when the constructor calls restart(), nor after an earlier stop().
  // Once stopped, port(), instance() and store() must not be used until the next restart().
  if (instance_) instance_->stop();
  instance_.reset();
}

void ServerFixture::restart() {
  // The old instance is gone before the new one starts, so two never run on the same data. If the
  // start fails, the fixture is left without an instance.
  stop();
  auto started = ServerInstance::start(settings_);
  if (!started) throw std::runtime_error("server did not start: " + started.error().message);
  instance_ = std::move(*started);
}

void ServerFixture::restart_on_same_port() {
  // Read before restart() destroys the instance that knows it. The port stays in the settings, so
  // later plain restarts use it too.
  settings_.http.port = port();
  restart();
}

std::string ServerFixture::add_user(const std::string& name, const std::string& password,
                                    const std::string& first_name) {
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  auto hash = hasher.hash(password);
  auto user = store().users().add_user(NewUser{name, first_name, "", *hash});
  if (!user) throw std::runtime_error("add_user: " + user.error().message);
  return user->id;
}

// Goes through the HTTP API, unlike add_user() and the chat helpers, which write straight to the
// store.
LoggedIn ServerFixture::login(const std::string& name, const std::string& password) {
  auto reply = http_call(port(), "POST", "/api/v1/auth/login", {},
                         Json{{"username", name}, {"password", password}}.dump());
  if (reply.status != 200) throw std::runtime_error("login failed: " + reply.body);
  return LoggedIn{reply.json["tokens"]["access_token"], reply.json["tokens"]["refresh_token"], reply.json["user"]};
}

std::string ServerFixture::direct_chat(const std::string& a, const std::string& b) {
  auto chat = store().chats().add_direct_chat(a, b);
  if (!chat) throw std::runtime_error("direct_chat: " + chat.error().message);
  return chat->id;
}

std::string ServerFixture::group_chat(const std::string& title, const std::vector<std::string>& names) {
  auto chat = store().chats().add_group_chat(title, names);
  if (!chat) throw std::runtime_error("group_chat: " + chat.error().message);
  return chat->id;
}

// ---- the executable ----

std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& extra) {
  support::ServerOptions options;
  options.program = KC_SERVER_EXE;
  options.data_dir = data_dir;
  options.extra = extra;
  auto started = ServerProcess::start(options);
  if (!started) {
    // Fails the test without ending it, so the caller must check for a null pointer before going
    // on.
    ADD_FAILURE() << started.error().message;
    return nullptr;
  }
  return std::move(*started);
}

// The store is closed on return, before a server is started on the directory. A failed ASSERT
// leaves only this function; the calling test runs on.
void add_users(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  auto store = open_data_dir(dir);
  ASSERT_TRUE(store);
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  for (const auto& name : names) {
    ASSERT_TRUE((*store)->users().add_user(NewUser{name, name, "", *hasher.hash("password1")}));
  }
}

long peak_memory_kib(const ServerProcess& server) {
  auto figures = server.figures();
  return figures ? figures->peak_resident_kib : -1;
}

CommandResult run_server_command(const std::vector<std::string>& args, const std::string& input,
                                 const std::map<std::string, std::string>& env) {
  support::ChildOptions options;
  options.argv = {KC_SERVER_EXE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) options.env[name] = value;
  CommandResult result;
  auto ran = support::run_to_end(options, input, std::chrono::minutes(5));
  // A command that could not be run keeps the defaults: exit code -1 and no output.
  if (!ran) return result;
  result.exit_code = ran->exit_code.value_or(-1);
  result.out = std::move(ran->out);
  result.err = std::move(ran->err);
  return result;
}

DatabaseGrowthLimit::DatabaseGrowthLimit(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path db = database_path(data_dir);
  fs::path wal = db;
  wal += "-wal";
  std::error_code ec;
  // RLIMIT_FSIZE applies to each file, not to their sum, so the larger of the two sizes is taken:
  // with a database of 40960 bytes and a log of 120000, the limit is 120000.
  std::uintmax_t largest = fs::file_size(db, ec);
  // Each early return leaves `active_` false and the process as it was, so a test should check
  // active() before relying on the limit.
  if (ec) return;
  if (fs::exists(wal, ec)) largest = std::max(largest, fs::file_size(wal, ec));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Ignored before the limit is lowered, so no write in between can end the process.
  if (::sigaction(SIGXFSZ, &ignore, &previous_) != 0) return;
  rlimit cut{};
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
    ::sigaction(SIGXFSZ, &previous_, nullptr);
    return;
  }
  cut = saved_;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
  cut.rlim_cur = static_cast<rlim_t>(largest);
  if (::setrlimit(RLIMIT_FSIZE, &cut) != 0) {
    ::sigaction(SIGXFSZ, &previous_, nullptr);
    return;
  }
  active_ = true;
}

DatabaseGrowthLimit::~DatabaseGrowthLimit() {
  // Without this check, a limit that was never read would be set from the zeroed `saved_`.
  if (!active_) return;
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &previous_, nullptr);
}

}  // namespace kc::server::test
