#include "net/http_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "net/proxy_tunnel.hpp"
#include "net/tls.hpp"
#include "util/secret.hpp"

namespace kc::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Generous for any header section a server sends; Beast's default is 8 KiB.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using OutgoingRequest = http::request<http::string_body>;
using Strand = asio::strand<asio::any_io_executor>;

struct Deadlines {
  Clock::time_point connect;  // name resolution and connect
  Clock::time_point total;    // the whole request
};

// What one attempt on one connection came to.
struct Attempt {
  std::optional<ApiError> error;  // set when no answer came
  HttpAnswer answer;
  bool answer_started = false;  // some byte of the answer arrived
  bool stale = false;  // nothing was written: the server had already closed the kept connection
  bool timed_out = false;
  bool reusable = false;  // the connection can carry the next request
};

void fail(Attempt& attempt, const error_code& ec) {
  attempt.error = ApiError::network(ec.message());
  attempt.timed_out = ec == beast::error::timeout;
}

// One TCP (and for https, TLS) connection. Every operation on it runs on its
// strand, so the stream's time-out handler never races the socket.
class Connection {
 public:
  Connection(const asio::any_io_executor& executor, const RequestUrl& url, std::optional<ProxyServer> proxy,
             std::shared_ptr<ssl::context> context, Resolve resolve)
      : strand_(asio::make_strand(executor)), tls_(url.tls), host_(url.host), port_(url.port),
        proxy_(std::move(proxy)), context_(std::move(context)), resolve_(std::move(resolve)) {
    if (tls_) {
      secure_.emplace(strand_, *context_);
    } else {
      plain_.emplace(strand_);
    }
  }

  bool serves(const RequestUrl& url, const std::optional<ProxyServer>& proxy) const {
    return url.tls == tls_ && url.host == host_ && url.port == port_ && proxy == proxy_;
  }
  const Strand& strand() const { return strand_; }

  // Sends `request` and reads its answer, opening the connection first when
  // needed. Runs on the strand; `self` keeps the connection alive meanwhile.
  // A request that must not be sent twice is not written to a kept connection
  // the server has closed: the attempt comes back `stale` instead.
  static asio::awaitable<Attempt> run(std::shared_ptr<Connection> self, const OutgoingRequest& request,
                                      Deadlines deadlines, std::size_t max_answer_bytes, bool resendable) {
    Attempt attempt;
    if (self->open_ && !resendable && self->closed_by_peer()) {
      self->close();
      attempt.stale = true;
      co_return attempt;
    }
    if (!self->open_) {
      co_await self->open(attempt, deadlines);
      if (attempt.error) co_return attempt;
    }
    if (self->tls_) co_return co_await self->exchange(*self->secure_, request, deadlines, max_answer_bytes);
    co_return co_await self->exchange(*self->plain_, request, deadlines, max_answer_bytes);
  }

  // On the strand only.
  void close() {
    error_code ignored;
    socket().socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close();
    open_ = false;
  }

 private:
  beast::tcp_stream& socket() { return tls_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  // Whether an idle kept connection has been closed (or answered out of turn)
  // by the server: a non-blocking peek finds end of stream, an error, or bytes
  // nobody asked for. Any of these means the connection cannot carry a request.
  bool closed_by_peer() {
    tcp::socket& raw = socket().socket();
    error_code ec;
    raw.non_blocking(true, ec);
    if (ec) return true;
    char byte = 0;
    raw.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    const bool idle = ec == asio::error::would_block;
    raw.non_blocking(false, ec);
    return !idle;
  }

  struct Lookup {
    error_code error;
    tcp::resolver::results_type endpoints;
    bool settled = false;  // answered, or given up at the deadline
  };

  // Resolves the host, waiting no later than `deadline`. The system's lookup
  // cannot be stopped once running, so at the deadline it is abandoned: it
  // keeps its resolver alive until it ends and its answer is then dropped.
  asio::awaitable<std::shared_ptr<Lookup>> resolve(Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    auto wake = std::make_shared<asio::steady_timer>(strand_, deadline);
    ResolveDone done = [lookup, wake, strand = strand_](error_code ec, tcp::resolver::results_type endpoints) {
      asio::post(strand, [lookup, wake, ec, endpoints = std::move(endpoints)]() mutable {
        if (lookup->settled) return;
        lookup->settled = true;
        lookup->error = ec;
        lookup->endpoints = std::move(endpoints);
        wake->cancel();
      });
    };
    std::shared_ptr<tcp::resolver> resolver;
    // Through a proxy only the proxy's own name is looked up here.
    const std::string& host = proxy_ ? proxy_->host : host_;
    const std::string& port = proxy_ ? proxy_->port : port_;
    if (resolve_) {
      resolve_(host, port, std::move(done));
    } else {
      resolver = std::make_shared<tcp::resolver>(strand_);
      resolver->async_resolve(host, port, [resolver, done = std::move(done)](error_code ec, auto endpoints) {
        done(ec, std::move(endpoints));
      });
    }
    co_await wake->async_wait(use_tuple);
    if (!lookup->settled) {
      lookup->settled = true;
      lookup->error = beast::error::timeout;
      if (resolver) resolver->cancel();
    }
    co_return lookup;
  }

  asio::awaitable<void> open(Attempt& attempt, Deadlines deadlines) {
    const Clock::time_point connect_deadline = std::min(deadlines.connect, deadlines.total);

    // The stream's own timer does not cover name resolution.
    std::shared_ptr<Lookup> lookup = co_await resolve(connect_deadline);
    if (lookup->error) {
      fail(attempt, lookup->error);
      co_return;
    }
    const tcp::resolver::results_type& endpoints = lookup->endpoints;

    socket().expires_at(connect_deadline);
    auto [connect_ec, endpoint] = co_await socket().async_connect(endpoints, use_tuple);
    if (connect_ec) {
      fail(attempt, connect_ec);
      co_return;
    }
    error_code ignored;
    socket().socket().set_option(tcp::no_delay(true), ignored);

    // https goes through a tunnel, so that TLS and its checks are the target's own.
    if (proxy_ && tls_) {
      TunnelOutcome tunnel = co_await open_tunnel(socket(), *proxy_, host_, port_);
      if (!tunnel) {
        attempt.error = ApiError::network(tunnel.describe());
        attempt.timed_out = tunnel.error == beast::error::timeout;
        co_return;
      }
    }

    if (tls_) {
      if (!configure_tls_connection(secure_->native_handle(), host_)) {
        attempt.error = ApiError::network("TLS set-up failed");
        co_return;
      }
      socket().expires_at(deadlines.total);
      auto [handshake_ec] = co_await secure_->async_handshake(ssl::stream_base::client, use_tuple);
      if (handshake_ec) {
        fail(attempt, handshake_ec);
        co_return;
      }
    }
    open_ = true;
  }

  template <typename Stream>
  asio::awaitable<Attempt> exchange(Stream& stream, const OutgoingRequest& request, Deadlines deadlines,
                                    std::size_t max_answer_bytes) {
    Attempt attempt;
    socket().expires_at(deadlines.total);
    auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
    if (write_ec) {
      fail(attempt, write_ec);
      close();
      co_return attempt;
    }

    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(max_answer_bytes);
      auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer_, *parser, use_tuple);
      if (header_ec) {
        attempt.answer_started = parser->got_some() || buffer_.size() > 0;
        fail(attempt, header_ec);
        close();
        co_return attempt;
      }
      attempt.answer_started = true;
      const unsigned status = parser->get().result_int();
      // Interim 1xx answers precede the real one.
      if (status >= 200 || status == 101) break;
    }

    attempt.answer.status = parser->get().result_int();
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer_, *parser, use_tuple);
    if (body_ec) {
      attempt.answer.body_error = ApiError::network(body_ec.message());
      close();
      co_return attempt;
    }
    attempt.answer.body = std::move(parser->get().body());
    // Bytes beyond the answer mean the connection is out of step: do not reuse it.
    attempt.reusable = parser->keep_alive() && buffer_.size() == 0;
    if (attempt.reusable) {
      socket().expires_never();
    } else {
      close();
    }
    co_return attempt;
  }

  Strand strand_;
  const bool tls_;
  const std::string host_;
  const std::string port_;
  const std::optional<ProxyServer> proxy_;
  std::shared_ptr<ssl::context> context_;
  const Resolve resolve_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  beast::flat_buffer buffer_;
  bool open_ = false;
};

// Closes and destroys a connection on its own strand.
void retire(std::shared_ptr<Connection> connection) {
  if (!connection) return;
  Strand strand = connection->strand();
  asio::post(strand, [connection = std::move(connection)]() mutable {
    connection->close();
    connection.reset();
  });
}

OutgoingRequest build_request(HttpRequest& request, const std::optional<ProxyServer>& proxy) {
  // A plain http request to a proxy names the whole URL, and carries the proxy's credentials.
  const bool absolute = proxy && !request.url.tls;
  const std::string target =
      absolute ? "http://" + request.url.host_header + request.url.target : request.url.target;
  OutgoingRequest out(request.method == HttpMethod::Post ? http::verb::post : http::verb::get, target, 11);
  out.set(http::field::host, request.url.host_header);
  out.set(http::field::user_agent, USER_AGENT);
  if (absolute && !proxy->authorization.empty()) out.set(http::field::proxy_authorization, proxy->authorization);
  if (!request.authorization.empty()) out.set(http::field::authorization, request.authorization);
  if (request.json_body) {
    out.set(http::field::content_type, "application/json");
    out.body() = std::move(*request.json_body);
  }
  out.prepare_payload();
  return out;
}

// Only a proxy asks for its own credentials: the server was never reached.
void fail_when_proxy_wants_credentials(Attempt& attempt) {
  if (attempt.error || attempt.answer.status != 407) return;
  attempt.error = ApiError::network("proxy: the proxy wants credentials (HTTP 407)");
  attempt.reusable = false;
}

}  // namespace

struct HttpTransport::State {
  State(asio::any_io_executor executor_in, HttpSettings settings_in)
      : executor(std::move(executor_in)), settings(std::move(settings_in)) {}
  ~State() { retire(std::move(idle)); }

  // The persistent connection when it leads to `url`'s server by the same road.
  std::shared_ptr<Connection> take(const RequestUrl& url, const std::optional<ProxyServer>& proxy) {
    std::shared_ptr<Connection> other;
    {
      std::lock_guard lock(mutex);
      if (idle && idle->serves(url, proxy)) return std::move(idle);
      other = std::move(idle);
    }
    retire(std::move(other));
    return nullptr;
  }

  // Keeps `connection` for the next request (the newest one wins).
  void keep(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex);
      std::swap(idle, connection);
    }
    retire(std::move(connection));
  }

  std::shared_ptr<Connection> fresh(const RequestUrl& url, const std::optional<ProxyServer>& proxy) {
    std::shared_ptr<ssl::context> context;
    if (url.tls) {
      std::lock_guard lock(mutex);
      if (!tls) tls = tls_client_context(settings.extra_trust_anchors_pem);
      context = tls;
    }
    return std::make_shared<Connection>(executor, url, proxy, std::move(context), settings.resolve);
  }

  const asio::any_io_executor executor;
  const HttpSettings settings;
  std::mutex mutex;
  std::shared_ptr<Connection> idle;      // the persistent connection between requests
  std::shared_ptr<ssl::context> tls;     // made on the first https connection
};

HttpTransport::HttpTransport(asio::any_io_executor executor, HttpSettings settings)
    : state_(std::make_shared<State>(std::move(executor), std::move(settings))) {}

HttpTransport::~HttpTransport() = default;

asio::awaitable<Result<HttpAnswer>> HttpTransport::exchange(HttpRequest request) {
  std::shared_ptr<State> state = state_;
  OutgoingRequest outgoing;
  std::optional<ApiError> failure;
  Attempt attempt;
  ProxyChoice route = state->settings.find_proxy ? state->settings.find_proxy(request.url)
                                                 : ProxyChoice(std::optional<ProxyServer>{});
  if (!route) {
    if (request.json_body) wipe_secret(*request.json_body);
    co_return std::move(route).error();
  }
  const std::optional<ProxyServer>& proxy = *route;
  try {
    outgoing = build_request(request, proxy);
    const Clock::time_point start = Clock::now();
    Deadlines deadlines{start + state->settings.connect_timeout, start + state->settings.request_timeout};

    // Only a GET may go out twice: another request the server has handled
    // before dropping the connection (a message sent, a refresh token spent)
    // must not be repeated.
    const bool resendable = request.method == HttpMethod::Get;
    std::shared_ptr<Connection> connection = state->take(request.url, proxy);
    const bool reused = connection != nullptr;
    if (!connection) connection = state->fresh(request.url, proxy);
    attempt = co_await asio::co_spawn(
        connection->strand(),
        Connection::run(connection, outgoing, deadlines, state->settings.max_answer_bytes, resendable),
        asio::use_awaitable);

    // The server may have closed the kept connection while it was idle.
    const bool unanswered_get =
        resendable && attempt.error && reused && !attempt.answer_started && !attempt.timed_out;
    if (attempt.stale || unanswered_get) {
      retire(std::move(connection));
      connection = state->fresh(request.url, proxy);
      deadlines.connect = std::min(Clock::now() + state->settings.connect_timeout, deadlines.total);
      attempt = co_await asio::co_spawn(
          connection->strand(),
          Connection::run(connection, outgoing, deadlines, state->settings.max_answer_bytes, resendable),
          asio::use_awaitable);
    }

    if (proxy && !request.url.tls) fail_when_proxy_wants_credentials(attempt);
    if (attempt.reusable) {
      state->keep(std::move(connection));
    } else {
      retire(std::move(connection));
    }
  } catch (const std::exception& e) {
    failure = ApiError::network(e.what());
  }
  wipe_secret(outgoing.body());
  if (request.json_body) wipe_secret(*request.json_body);
  if (failure) co_return std::move(*failure);
  if (attempt.error) co_return std::move(*attempt.error);
  co_return std::move(attempt.answer);
}

}  // namespace kc::net
