/*
 * Drives a chat server over loopback and times it: logins, one message to one socket, one message
 * to a crowd of sockets, and a sustained message rate, with a WebSocket echo as the floor to
 * compare against. A measuring call hands one coroutine to Impl::run, which turns the io_context
 * on the calling thread until that coroutine has its result. Coroutines therefore share counters
 * and failures without locks; the echo server alone has its own thread. Between calls nothing
 * reads the open sockets. A crowd outlives the call that opened it, and fan_out needs one from
 * open_crowd first.
 */
#include "clients.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <thread>

#include "countdown.hpp"
#include "storage.hpp"
#include "util/json.hpp"

namespace kc::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so each step
// can turn it into a Failure that says what was being done.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The longest any single network step may take before the run counts as failed.
constexpr std::chrono::seconds STEP_LIMIT{20};
// Beast's idle limit on our sockets; the server pings well within it.
constexpr std::chrono::seconds SOCKET_IDLE_LIMIT{90};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Failure network_failure(std::string_view what, const error_code& ec) {
  return fail(Fault::Unavailable, std::string(what) + ": " + ec.message());
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

struct Answer {
  unsigned status = 0;
  std::string body;
};

// One keep-alive HTTP connection.
class HttpConnection {
 public:
  explicit HttpConnection(const asio::any_io_executor& executor) : stream_(executor) {}

  asio::awaitable<Status> connect(std::uint16_t port) {
    stream_.expires_after(STEP_LIMIT);
    auto [ec] = co_await stream_.async_connect(loopback(port), use_tuple);
    if (ec) co_return network_failure("connect", ec);
    // Without this, small writes could be held back until earlier data is acknowledged, and that
    // delay would show up in the measured times.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    co_return Status{};
  }

  // Only one request may be under way per connection, as the stream and its buffer are shared
  // between calls. The arguments are references held across suspensions, so the caller keeps them
  // alive until the await ends.
  asio::awaitable<Result<Answer>> post(const std::string& target, const std::string& token, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.keep_alive(true);
    request.prepare_payload();
    // The deadline is renewed for each request and covers the write and the read together: 20 s
    // for both, not for each.
    stream_.expires_after(STEP_LIMIT);
    auto [write_ec, written] = co_await http::async_write(stream_, request, use_tuple);
    if (write_ec) co_return network_failure("HTTP write", write_ec);
    http::response<http::string_body> response;
    auto [read_ec, read] = co_await http::async_read(stream_, buffer_, response, use_tuple);
    if (read_ec) co_return network_failure("HTTP read", read_ec);
    co_return Answer{response.result_int(), std::move(response.body())};
  }

 private:
  beast::tcp_stream stream_;
  // Kept between requests because a read may take in more bytes than the response it completes;
  // those belong to the next read.
  beast::flat_buffer buffer_;
};

std::string message_body(const std::string& text) { return Json{{"text", text}}.dump(); }

Failure unexpected(std::string_view what, const Answer& answer) {
  return fail(Fault::Unavailable,
              std::string(what) + ": HTTP " + std::to_string(answer.status) + " " + answer.body.substr(0, 200));
}


using WsStream = websocket::stream<beast::tcp_stream>;

asio::awaitable<Status> ws_connect(WsStream& ws, std::uint16_t port, const std::string& target) {
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(STEP_LIMIT);
  auto [ec] = co_await tcp_layer.async_connect(loopback(port), use_tuple);
  if (ec) co_return network_failure("connect", ec);
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);
  // The deadline set for connecting stays armed on the TCP layer until it is changed, so leaving
  // it would time out a long-lived socket after 20 s.
  tcp_layer.expires_never();  // the WebSocket's own limits from here on
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = STEP_LIMIT;
  limits.idle_timeout = SOCKET_IDLE_LIMIT;
  // With no pings from this side, a quiet socket stays open only while the server sends something
  // at least every 90 s.
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  auto [handshake_ec] = co_await ws.async_handshake("127.0.0.1", target, use_tuple);
  if (handshake_ec) co_return network_failure("WebSocket handshake", handshake_ec);
  co_return Status{};
}

// Realtime sockets that count the "message.new" events carrying the current marker.
class Crowd {
 public:
  explicit Crowd(const asio::any_io_executor& executor)
      : executor_(executor), tally_(std::make_shared<Tally>(executor)) {}

  // Starts `parallel` workers that draw from one shared index and stop at the first failure. Their
  // references point into this coroutine's frame, which is why it waits for all of them to arrive.
  // The limit for the whole opening is 4 × 20 = 80 s, however many accounts there are.
  asio::awaitable<Status> open(std::uint16_t port, const std::vector<Account>& accounts, int parallel) {
    std::size_t next = 0;
    std::optional<Failure> failure;
    Countdown workers(executor_, static_cast<std::size_t>(parallel));
    for (int w = 0; w < parallel; ++w) {
      asio::co_spawn(executor_, open_some(port, accounts, next, failure, workers), asio::detached);
    }
    if (!co_await workers.wait(STEP_LIMIT * 4)) co_return fail(Fault::Unavailable, "opening sockets timed out");
    if (failure) co_return *failure;
    co_return Status{};
  }

  // Starts counting frames with `marker`, expecting one on every socket except the sender's.
  void expect(const std::string& marker, const std::string& sender_id) {
    // Marker and count change with no suspension between them, so no listener can run and see one
    // without the other. With 100 sockets, one of them the sender's, the count becomes 99.
    tally_->marker = marker;
    std::size_t expected = 0;
    for (const auto& member : members_) expected += member->user_id == sender_id ? 0 : 1;
    tally_->arrived.reset(expected);
  }
  asio::awaitable<bool> wait_all() { co_return co_await tally_->arrived.wait(STEP_LIMIT); }
  std::size_t missing() const { return tally_->arrived.left(); }
  Clock::time_point last_arrival() const { return tally_->last; }
  std::size_t frame_bytes() const { return tally_->frame_bytes; }
  std::size_t lost() const { return tally_->lost; }

  void close() {
    for (auto& member : members_) {
      error_code ignored;
      beast::get_lowest_layer(member->ws).socket().close(ignored);
    }
    members_.clear();
  }

 private:
  // Held by the crowd and by its listener, so the stream and buffer stay valid until the last read
  // completes, even after close() has cleared the list.
  struct Member {
    explicit Member(const asio::any_io_executor& executor) : ws(executor) {}
    WsStream ws;
    beast::flat_buffer buffer;
    std::string user_id;
  };
  // Shared with the listeners, which may outlive the crowd by a completion or two.
  struct Tally {
    explicit Tally(const asio::any_io_executor& executor) : arrived(executor, 0) {}
    std::string marker;
    Countdown arrived;
    Clock::time_point last{};
    std::size_t frame_bytes = 0;
    std::size_t lost = 0;
  };

  asio::awaitable<void> open_some(std::uint16_t port, const std::vector<Account>& accounts, std::size_t& next,
                                  std::optional<Failure>& failure, Countdown& workers) {
    while (!failure && next < accounts.size()) {
      // The index is advanced before the first suspension, so two workers cannot take the same
      // account.
      const Account& account = accounts[next++];
      auto member = std::make_shared<Member>(executor_);
      member->user_id = account.user_id;
      std::string target = "/api/v1/ws?access_token=" + account.access_token;
      auto connected = co_await ws_connect(member->ws, port, target);
      if (!connected) {
        failure = connected.error();
        break;
      }
      members_.push_back(member);
      asio::co_spawn(executor_, listen(member, tally_), asio::detached);
    }
    // Reached after a failure too, so that open() is not left waiting for its deadline.
    workers.arrive();
  }

  // Reads one socket until its first error, taking both owners by value to keep them alive. `lost`
  // counts each ended reader, including those ended by close().
  static asio::awaitable<void> listen(std::shared_ptr<Member> member, std::shared_ptr<Tally> tally) {
    for (;;) {
      auto [ec, n] = co_await member->ws.async_read(member->buffer, use_tuple);
      if (ec) {
        ++tally->lost;
        co_return;
      }
      auto data = member->buffer.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      // The raw frame is searched instead of parsed, to keep the work per frame small when many
      // sockets receive at once. This works because the markers made in rounds() hold only
      // letters, digits and spaces, which need no escaping in JSON. An empty marker means no round
      // has begun.
      if (!tally->marker.empty() && text.find("\"message.new\"") != std::string_view::npos &&
          text.find(tally->marker) != std::string_view::npos) {
        tally->last = Clock::now();
        tally->frame_bytes = text.size();
        tally->arrived.arrive();
      }
      // The view above points into this buffer, so it is emptied only after the last use of the
      // text.
      member->buffer.consume(member->buffer.size());
    }
  }

  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<Member>> members_;
  std::shared_ptr<Tally> tally_;
};

// The round-trip floor: a WebSocket echo server on its own thread.
class EchoServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The accept loop is
  // queued before the thread starts, because run() returns at once when there is no work.
  EchoServer() : acceptor_(ioc_, loopback(0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even with sessions still reading; the join then ensures nothing uses
  // the context while the members are destroyed.
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket socket) {
    WsStream ws(std::move(socket));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [ec] = co_await ws.async_accept(use_tuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (read_ec) co_return;
      // Answers in the kind of frame that came in, text or binary.
      ws.text(ws.got_text());
      auto [write_ec, written] = co_await ws.async_write(buffer.data(), use_tuple);
      if (write_ec) co_return;
      // The write sends straight from the buffer, so it is emptied only afterwards.
      buffer.consume(buffer.size());
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

struct Clients::Impl {
  // Declared first and so destroyed last: the crowd's sockets and timers are bound to this
  // context.
  asio::io_context ioc;
  std::optional<Crowd> crowd;
  std::optional<EchoServer> echo;

  // Runs `task` on this thread until it is done.
  template <class R>
  R run(asio::awaitable<R> task) {
    std::optional<R> out;
    std::string thrown;
    // The result is stored from inside the coroutine, so R needs no default value. `task` and
    // `out` are taken by reference and live in run() until the loop below has ended.
    auto wrapper = [&out, &task]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(ioc, wrapper, [&thrown](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        thrown = error.what();
      }
    });
    // A context that ran out of work in an earlier call stays stopped, and run_one() would return
    // 0 at once without this.
    ioc.restart();
    while (!out && thrown.empty()) {
      // Handlers run one at a time because the listeners of an open crowd always have a read
      // pending: run() would go on after the task was done. Listeners get their turns here too,
      // which is how a crowd receives while a message is being posted.
      if (ioc.run_one() == 0) break;
    }
    if (out) return std::move(*out);
    return fail(Fault::Unavailable, thrown.empty() ? "the client loop stopped" : thrown);
  }

  asio::awaitable<Result<Account>> log_in_one(HttpConnection& connection, const std::string& name) {
    std::string target = "/api/v1/auth/login";
    std::string body = Json{{"username", name}, {"password", BENCH_PASSWORD}}.dump();
    std::string no_token;
    auto answer = co_await connection.post(target, no_token, body);
    if (!answer) co_return answer.error();
    if (answer->status != 200) co_return unexpected("login of " + name, *answer);
    // Parsing is told not to throw: a body that is not JSON gives a value that is no object, so
    // both lookups stay empty and the answer is reported as Invalid below.
    Json json = Json::parse(answer->body, nullptr, false);
    auto token = json.is_object() && json.contains("tokens") ? json_string_member(json["tokens"], "access_token")
                                                               : std::nullopt;
    auto id = json.is_object() && json.contains("user") ? json_string_member(json["user"], "id") : std::nullopt;
    if (!token || !id) co_return fail(Fault::Invalid, "login answer without a token: " + answer->body.substr(0, 200));
    co_return Account{name, *id, *token};
  }

  // `parallel` connections log in names[next++] until `total` logins are done.
  asio::awaitable<Status> log_in_many(std::uint16_t port, const std::vector<std::string>& names, int parallel,
                                      std::size_t total, std::vector<Account>& accounts) {
    std::size_t next = 0;
    std::optional<Failure> failure;
    Countdown workers(ioc.get_executor(), static_cast<std::size_t>(parallel));
    auto worker = [&]() -> asio::awaitable<void> {
      HttpConnection connection(ioc.get_executor());
      if (auto connected = co_await connection.connect(port); !connected) {
        // The loop below is then skipped, but the worker still arrives, so the others' countdown
        // can finish.
        failure = connected.error();
      }
      while (!failure && next < total) {
        std::size_t at = next++;
        // Names are reused in turn: with 3 names and 7 logins, logins 0 to 6 take names 0, 1, 2,
        // 0, 1, 2, 0. `names` must not be empty when `total` is above zero.
        auto account = co_await log_in_one(connection, names[at % names.size()]);
        if (!account) {
          failure = account.error();
          break;
        }
        // Written by index, so the order follows the names and not the order in which answers
        // come. `accounts` must already hold `total` entries.
        accounts[at] = std::move(*account);
      }
      workers.arrive();
    };
    for (int w = 0; w < parallel; ++w) asio::co_spawn(ioc, worker, asio::detached);
    if (!co_await workers.wait(STEP_LIMIT * 6)) co_return fail(Fault::Unavailable, "logins timed out");
    if (failure) co_return *failure;
    co_return Status{};
  }

  // Times one frame there and back, `count` times on a single socket; connecting and the handshake
  // are outside the samples. The echo server must already be running, which the public method sees
  // to.
  asio::awaitable<Result<Samples>> echo_round_trips(int count, std::size_t bytes) {
    WsStream ws(ioc.get_executor());
    std::string target = "/";
    if (auto connected = co_await ws_connect(ws, echo->port(), target); !connected) co_return connected.error();
    std::string payload(bytes, 'x');
    beast::flat_buffer buffer;
    Samples samples;
    for (int i = 0; i < count; ++i) {
      auto started = Clock::now();
      ws.text(true);
      auto [write_ec, written] = co_await ws.async_write(asio::buffer(payload), use_tuple);
      if (write_ec) co_return network_failure("echo write", write_ec);
      auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (read_ec) co_return network_failure("echo read", read_ec);
      samples.push_back(micros(Clock::now() - started));
      buffer.consume(buffer.size());
    }
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return samples;
  }

  // One message per round from `sender`; the time until every socket of `audience` has it.
  asio::awaitable<Result<Samples>> rounds(std::uint16_t port, const Sender& sender, Crowd& audience, int count) {
    HttpConnection connection(ioc.get_executor());
    if (auto connected = co_await connection.connect(port); !connected) co_return connected.error();
    std::string target = "/api/v1/chats/" + sender.chat_id + "/messages";
    Samples samples;
    for (int round = 0; round < count; ++round) {
      // The clock value tells this run's messages from those of earlier runs, and the round number
      // tells rounds apart: "round 1 of" does not occur in "round 11 of".
      std::string marker = "round " + std::to_string(round) + " of " + std::to_string(Clock::now().time_since_epoch().count());
      std::string body = message_body(marker);
      // Must come before the post, since the event may reach the sockets before the HTTP answer
      // reaches the sender.
      audience.expect(marker, sender.account.user_id);
      auto started = Clock::now();
      auto answer = co_await connection.post(target, sender.account.access_token, body);
      if (!answer) co_return answer.error();
      if (answer->status != 201) co_return unexpected("message post", *answer);
      if (!co_await audience.wait_all()) {
        co_return fail(Fault::Unavailable, std::to_string(audience.missing()) + " sockets did not get the message (" +
                                               std::to_string(audience.lost()) + " closed)");
      }
      // Uses the time noted by the listener, not the time now. If the last event comes after 800
      // µs and the 201 after 1,100 µs, the sample is 800 µs.
      samples.push_back(micros(audience.last_arrival() - started));
    }
    co_return samples;
  }

  // Runs the rounds against a crowd of one. The receiver must be a different user from the sender,
  // because expect() leaves the sender's sockets out and there would be nothing to wait for.
  asio::awaitable<Result<PostToEvent>> post_to_event(std::uint16_t port, const Sender& sender, const Account& receiver,
                                                     int count) {
    Crowd one(ioc.get_executor());
    std::vector<Account> audience{receiver};
    if (auto opened = co_await one.open(port, audience, 1); !opened) co_return opened.error();
    auto samples = co_await rounds(port, sender, one, count);
    // Done before the result is looked at, so the socket is closed after a failed run as well. The
    // frame size is still there afterwards, as close() clears the sockets and not the tally.
    one.close();
    if (!samples) co_return samples.error();
    co_return PostToEvent{std::move(*samples), one.frame_bytes()};
  }

  asio::awaitable<Result<double>> acknowledged_rate(std::uint16_t port, const std::vector<Sender>& senders,
                                                    Clock::duration warm_up, Clock::duration window) {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    // All connections are made before the clock starts, so connecting takes nothing from the
    // warm-up or the window.
    for (std::size_t i = 0; i < senders.size(); ++i) {
      connections.push_back(std::make_unique<HttpConnection>(ioc.get_executor()));
      if (auto connected = co_await connections.back()->connect(port); !connected) co_return connected.error();
    }
    auto counted_from = Clock::now() + warm_up;
    auto until = counted_from + window;
    std::size_t acknowledged = 0;
    std::optional<Failure> failure;
    Countdown workers(ioc.get_executor(), senders.size());
    auto worker = [&](std::size_t i) -> asio::awaitable<void> {
      const Sender& sender = senders[i];
      std::string target = "/api/v1/chats/" + sender.chat_id + "/messages";
      // Each sender posts its next message only after the previous answer, so at most one request
      // per sender is under way and the rate depends on the number of senders.
      for (int n = 0; !failure && Clock::now() < until; ++n) {
        std::string body = message_body("bench message " + std::to_string(n));
        auto answer = co_await connections[i]->post(target, sender.account.access_token, body);
        if (!answer || answer->status != 201) {
          failure = answer ? unexpected("message post", *answer) : answer.error();
          break;
        }
        auto now = Clock::now();
        // Answers are counted by when they arrive. With a warm-up of 1 s and a window of 5 s,
        // those from second 1 up to but not including second 6 count, and 10,000 of them give
        // 2,000 per second. A post still open at the end is finished but not counted.
        if (now >= counted_from && now < until) ++acknowledged;
      }
      workers.arrive();
    };
    for (std::size_t i = 0; i < senders.size(); ++i) {
      // The small lambda only passes the index on. The worker's coroutine refers to the `worker`
      // object itself, which lives in this frame until the wait below is over.
      asio::co_spawn(ioc, [&worker, i] { return worker(i); }, asio::detached);
    }
    if (!co_await workers.wait(warm_up + window + STEP_LIMIT)) co_return fail(Fault::Unavailable, "senders timed out");
    if (failure) co_return *failure;
    co_return static_cast<double>(acknowledged) / std::chrono::duration<double>(window).count();
  }
};

Clients::Clients() : impl_(std::make_unique<Impl>()) {}
Clients::~Clients() { close_crowd(); }

Result<std::vector<Account>> Clients::log_in(std::uint16_t port, const std::vector<std::string>& names, int parallel) {
  std::vector<Account> accounts(names.size());
  auto done = impl_->run(impl_->log_in_many(port, names, parallel, names.size(), accounts));
  if (!done) return done.error();
  return accounts;
}

// The time includes opening the `parallel` connections. 200 logins in 4 s give 50 per second; the
// accounts are thrown away.
Result<double> Clients::login_rate(std::uint16_t port, const std::vector<std::string>& names, int parallel, int total) {
  std::vector<Account> accounts(static_cast<std::size_t>(total));
  auto started = Clock::now();
  auto done = impl_->run(impl_->log_in_many(port, names, parallel, accounts.size(), accounts));
  if (!done) return done.error();
  return total / std::chrono::duration<double>(Clock::now() - started).count();
}

Result<Samples> Clients::echo_round_trips(int count, std::size_t bytes) {
  // Started on first use and kept, so later calls reach the same server and port.
  if (!impl_->echo) impl_->echo.emplace();
  return impl_->run(impl_->echo_round_trips(count, bytes));
}

Result<PostToEvent> Clients::post_to_event(std::uint16_t port, const Sender& sender, const Account& receiver,
                                           int count) {
  return impl_->run(impl_->post_to_event(port, sender, receiver, count));
}

Result<double> Clients::acknowledged_rate(std::uint16_t port, const std::vector<Sender>& senders,
                                          std::chrono::milliseconds warm_up, std::chrono::milliseconds window) {
  return impl_->run(impl_->acknowledged_rate(port, senders, warm_up, window));
}

Status Clients::open_crowd(std::uint16_t port, const std::vector<Account>& accounts, int parallel) {
  // Only one crowd exists at a time, so sockets from an earlier call are closed before new ones
  // are opened.
  close_crowd();
  impl_->crowd.emplace(impl_->ioc.get_executor());
  return impl_->run(impl_->crowd->open(port, accounts, parallel));
}

Result<Samples> Clients::fan_out(std::uint16_t port, const Sender& sender, int rounds) {
  if (!impl_->crowd) return fail(Fault::Invalid, "no sockets are open");
  return impl_->run(impl_->rounds(port, sender, *impl_->crowd, rounds));
}

// Does nothing without a crowd, so it can be called repeatedly and from the destructor.
void Clients::close_crowd() {
  if (!impl_->crowd) return;
  impl_->crowd->close();
  // Lets the listeners see their sockets closed before the crowd goes.
  impl_->ioc.restart();
  // Closing a socket only queues the end of its pending read. poll() runs the handlers that are
  // ready without waiting for more, so listeners can finish and let go of their sockets.
  impl_->ioc.poll();
  impl_->crowd.reset();
}

}  // namespace kc::bench
