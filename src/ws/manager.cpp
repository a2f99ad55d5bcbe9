// The realtime connection: connection task, session, writer and the Ctrl+C
// watcher. The only translation unit that uses Beast's WebSocket stream.
#include "ws/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <boost/url/parse.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/tls.hpp"
#include "tui/terminal.hpp"
#include "ws/channels.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// An inbound message larger than this ends the session instead of filling memory.
constexpr std::size_t kInboundMessageLimit = 16 * 1024 * 1024;

using RunFlag = std::shared_ptr<std::atomic<bool>>;

// The sending end of the live session's queue, behind the asynchronous lock.
struct SenderSlot {
  explicit SenderSlot(asio::any_io_executor ex) : lock(std::move(ex)) {}
  AsyncLock lock;
  std::optional<OutgoingSender> sender;  // only touched while `lock` is held
};

// What one connection task owns.
struct ConnectionTask {
  std::string server_url;
  std::string access_token;
  RunFlag running;
  std::shared_ptr<SenderSlot> slot;
  std::shared_ptr<EventChannel> events;
  std::string extra_trust_anchors_pem;
};

// A token is put into the request line as it is: one that could break the line
// (white space or control characters) is treated like a missing one.
bool token_is_usable(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Where and how to connect for one ws:// or wss:// URL.
struct Endpoint {
  bool tls = false;
  std::string host;         // for name resolution and the certificate check
  std::string port;
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query as written in the URL
};

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  Endpoint endpoint;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return std::nullopt;
  }
  // A fragment would have to be dropped from the request; such a URL is not valid here.
  if (!u.has_authority() || u.has_fragment()) return std::nullopt;
  endpoint.host = u.host_address();  // IPv6 without brackets
  if (endpoint.host.empty()) return std::nullopt;
  endpoint.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(u.encoded_host_and_port());
  endpoint.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) endpoint.target += "?" + std::string(u.encoded_query());
  return endpoint;
}

// The request carries only what RFC 6455 requires; Beast's own headers are removed.
template <class Ws>
void prepare_stream(Ws& ws) {
  websocket::stream_base::timeout timeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  ws.read_message_max(kInboundMessageLimit);
  ws.auto_fragment(false);  // one frame per outgoing text
  ws.text(true);
}

// Writer task of one session: sends the queued texts in order, one frame each.
template <class Ws>
asio::awaitable<void> write_loop(RunFlag running, OutgoingReceiver receiver, std::shared_ptr<Ws> ws) {
  try {
    while (running->load()) {
      std::optional<OutgoingText> item = co_await receiver.receive();
      if (!item) break;
      auto [ec, written] = co_await ws->async_write(asio::buffer(item->text), use_result);
      if (ec) break;
      if (item->on_sent) item->on_sent->raise();
    }
  } catch (...) {
    // A cancelled coroutine throws at its next wait; the writer simply ends.
  }
  receiver.close();
}

// One connected session, in the order the realtime protocol requires.
template <class Ws>
asio::awaitable<void> run_session(const ConnectionTask& task, std::shared_ptr<Ws> ws) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_outgoing_queue(executor);
  {
    auto guard = co_await task.slot->lock.lock();
    if (!guard) co_return;
    task.slot->sender = sender;
  }
  // Queued on the session's own queue before the writer exists: the first frame.
  enqueue_event(sender, "presence.active", Json::object({{"reason", "console"}}));

  // The writer shares this strand; cancelling it from here is therefore safe.
  auto cancel_writer = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, write_loop(task.running, std::move(receiver), ws),
                 asio::bind_cancellation_slot(cancel_writer->slot(), [cancel_writer](std::exception_ptr) {}));

  // The read is never cancelled (that would kill the stream): a stop is noticed
  // before the next read only.
  beast::flat_buffer buffer;
  while (task.running->load()) {
    auto [ec, size] = co_await ws->async_read(buffer, use_result);
    if (ec) break;
    if (ws->got_text()) {
      std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (std::optional<WsEvent> event = decode_event(text)) task.events->send(std::move(*event));
    }
    buffer.consume(buffer.size());
  }

  cancel_writer->emit(asio::cancellation_type::terminal);
  {
    auto guard = co_await task.slot->lock.lock();
    // A newer session may own the slot by now; its sender stays.
    if (guard && task.slot->sender && task.slot->sender->same_queue(sender)) task.slot->sender.reset();
  }
  // Leaving releases this task's sender and its share of the stream; the socket
  // closes once the writer has let go of it too. No Close frame is sent.
}

// A ws:// attempt; true when a session ran.
asio::awaitable<bool> attempt_plain(const ConnectionTask& task, const Endpoint& endpoint,
                                    const tcp::resolver::results_type& addresses) {
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(co_await asio::this_coro::executor);
  auto [connect_ec, connected] = co_await beast::get_lowest_layer(*ws).async_connect(addresses, use_result);
  if (connect_ec) co_return false;
  prepare_stream(*ws);
  auto [handshake_ec] = co_await ws->async_handshake(endpoint.host_header, endpoint.target, use_result);
  if (handshake_ec) co_return false;
  co_await run_session(task, std::move(ws));
  co_return true;
}

// The TLS context must outlive the stream built on it.
struct TlsWebSocket {
  TlsWebSocket(std::shared_ptr<ssl::context> ctx, const asio::any_io_executor& ex)
      : context(std::move(ctx)), ws(ex, *context) {}
  std::shared_ptr<ssl::context> context;
  websocket::stream<ssl::stream<beast::tcp_stream>> ws;
};

// A wss:// attempt, verified like the API client's connections; true when a session ran.
asio::awaitable<bool> attempt_tls(const ConnectionTask& task, const Endpoint& endpoint,
                                  const tcp::resolver::results_type& addresses) {
  auto holder = std::make_shared<TlsWebSocket>(net::tls_client_context(task.extra_trust_anchors_pem),
                                               co_await asio::this_coro::executor);
  // The session works on the stream; the aliasing pointer keeps the context with it.
  std::shared_ptr<websocket::stream<ssl::stream<beast::tcp_stream>>> ws(holder, &holder->ws);
  if (!net::configure_tls_connection(ws->next_layer().native_handle(), endpoint.host)) co_return false;
  auto [connect_ec, connected] = co_await beast::get_lowest_layer(*ws).async_connect(addresses, use_result);
  if (connect_ec) co_return false;
  auto [tls_ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_result);
  if (tls_ec) co_return false;
  prepare_stream(*ws);
  auto [handshake_ec] = co_await ws->async_handshake(endpoint.host_header, endpoint.target, use_result);
  if (handshake_ec) co_return false;
  co_await run_session(task, std::move(ws));
  co_return true;
}

// One connection attempt and, when it succeeds, its session. True when a session ran.
asio::awaitable<bool> connect_and_run(const ConnectionTask& task) {
  std::optional<Endpoint> endpoint = parse_endpoint(build_ws_url(task.server_url, task.access_token));
  if (!endpoint) co_return false;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(endpoint->host, endpoint->port, use_result);
  if (resolve_ec) co_return false;
  if (endpoint->tls) co_return co_await attempt_tls(task, *endpoint, addresses);
  co_return co_await attempt_plain(task, *endpoint, addresses);
}

// Connects, reads and reconnects until its run flag is cleared. Silent throughout.
asio::awaitable<void> connection_loop(ConnectionTask task) {
  try {
    std::chrono::seconds delay = RECONNECT_INITIAL_DELAY;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (task.running->load()) {
      if (!token_is_usable(task.access_token)) break;
      if (co_await connect_and_run(task)) delay = RECONNECT_INITIAL_DELAY;
      if (!task.running->load()) break;
      timer.expires_after(delay);
      co_await timer.async_wait(use_result);
      delay = std::min(delay * 2, RECONNECT_MAX_DELAY);
    }
  } catch (...) {
    // Only resource exhaustion gets here; the channel stays silent and ends.
  }
}

}  // namespace

std::string build_ws_url(std::string_view server_url, std::string_view access_token) {
  std::string url(server_url);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url += WS_PATH;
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

std::optional<WsEvent> EventReceiver::try_receive() {
  return channel_ ? channel_->try_receive() : std::nullopt;
}

std::optional<WsEvent> EventReceiver::receive_for(std::chrono::milliseconds timeout) {
  return channel_ ? channel_->receive_for(timeout) : std::nullopt;
}

// ---- WsManager -------------------------------------------------------------

struct WsManager::Impl {
  Impl(asio::any_io_executor ex, WsOptions opts)
      : executor(ex), options(std::move(opts)), slot(std::make_shared<SenderSlot>(ex)),
        events(std::make_shared<EventChannel>()) {}

  // Queues one envelope on the live session; false when none is live.
  asio::awaitable<bool> send(std::string_view event_type, const Json& payload, std::shared_ptr<Notice> on_sent) {
    std::shared_ptr<SenderSlot> held = slot;
    auto guard = co_await held->lock.lock();
    if (!guard || !held->sender) co_return false;
    enqueue_event(*held->sender, event_type, payload, std::move(on_sent));
    co_return true;
  }

  asio::any_io_executor executor;
  WsOptions options;
  std::shared_ptr<SenderSlot> slot;
  std::shared_ptr<EventChannel> events;
  std::mutex flag_mutex;
  RunFlag running;  // the current start's flag; guarded by flag_mutex
};

namespace {

Json presence_inactive_payload() { return Json::object({{"reason", "console_exit"}}); }

}  // namespace

WsManager::Created WsManager::create(asio::any_io_executor executor, WsOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  EventReceiver events(impl->events);
  return Created{std::make_shared<WsManager>(std::move(impl)), std::move(events)};
}

WsManager::WsManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsManager::~WsManager() { stop(); }

void WsManager::start(std::string server_url, std::string access_token) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  {
    // Replacing the flag under the mutex keeps two racing starts from both
    // leaving a running task behind.
    std::lock_guard lock(impl_->flag_mutex);
    if (impl_->running) impl_->running->store(false);
    impl_->running = flag;
  }
  if (auto guard = impl_->slot->lock.try_lock()) impl_->slot->sender.reset();

  ConnectionTask task{std::move(server_url), std::move(access_token), std::move(flag),
                      impl_->slot,           impl_->events,           impl_->options.extra_trust_anchors_pem};
  asio::co_spawn(asio::make_strand(impl_->executor), connection_loop(std::move(task)), [](std::exception_ptr) {});
}

void WsManager::stop() {
  {
    std::lock_guard lock(impl_->flag_mutex);
    if (impl_->running) impl_->running->store(false);
  }
  // Never waits: when a task holds the lock at this moment, the slot stays as it is.
  if (auto guard = impl_->slot->lock.try_lock()) impl_->slot->sender.reset();
}

asio::awaitable<void> WsManager::send_event(std::string event_type, Json payload) {
  std::shared_ptr<Impl> impl = impl_;
  try {
    co_await impl->send(event_type, payload, nullptr);
  } catch (...) {
    // Only a cancelled caller gets here; nothing was queued.
  }
}

asio::awaitable<void> WsManager::send_presence_inactive() {
  co_await send_event("presence.inactive", presence_inactive_payload());
}

asio::awaitable<void> WsManager::send_presence_inactive_and_flush(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  try {
    auto sent = std::make_shared<Notice>(impl->executor);
    if (co_await impl->send("presence.inactive", presence_inactive_payload(), sent)) {
      co_await sent->wait_for(limit);
    }
  } catch (...) {
    // As in send_event.
  }
}

// ---- Ctrl+C ----------------------------------------------------------------

namespace {

[[noreturn]] void end_process_after_interrupt() {
  try {
    (void)restore_terminal();
  } catch (...) {
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

asio::awaitable<void> ctrl_c_watcher(std::unique_ptr<asio::signal_set> listener, std::shared_ptr<WsManager> manager) {
  try {
    auto [ec, signal_number] = co_await listener->async_wait(use_result);
    if (ec) co_return;
  } catch (...) {
    co_return;
  }
  // The listener stays installed until the end, so a second Ctrl+C meanwhile
  // cannot end the process another way.
  try {
    co_await manager->send_presence_inactive_and_flush(CTRL_C_SEND_LIMIT);
    manager->stop();
  } catch (...) {
    // The process ends with code 0 all the same.
  }
  end_process_after_interrupt();
}

}  // namespace

void spawn_ctrl_c_watcher(asio::any_io_executor executor, std::shared_ptr<WsManager> manager) {
  try {
    // Installed before returning, so Ctrl+C is caught from this moment on.
    auto listener = std::make_unique<asio::signal_set>(executor);
    error_code ec;
    listener->add(SIGINT, ec);
    if (ec) return;
    asio::co_spawn(executor, ctrl_c_watcher(std::move(listener), std::move(manager)), [](std::exception_ptr) {});
  } catch (...) {
    // Without a listener Ctrl+C keeps its default effect.
  }
}

}  // namespace kc
