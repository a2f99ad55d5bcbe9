// One attempt of a connection task: the connect bound, the proxy choice, name
// resolution, TCP connect, the proxy tunnel, TLS and the WebSocket handshake;
// when they succeed, the live session.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <type_traits>
#include <utility>

#include "net/proxy_tunnel.hpp"
#include "net/tls.hpp"
#include "ws/coroutines.hpp"
#include "ws/realtime_task.hpp"
#include "ws/websocket_streams.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

// An inbound message larger than this ends the session instead of filling memory.
constexpr std::size_t kInboundMessageLimit = 16 * 1024 * 1024;

// The request carries only what RFC 6455 requires; Beast's own headers are removed.
// The idle bound is kept by the session's own keep-alive: Beast's would re-arm a
// timer (a system call) on every frame read.
template <class Ws>
void prepare_stream(Ws& ws, const RealtimeOptions& options) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.connect_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(beast::http::field::user_agent);
  }));
  ws.read_message_max(kInboundMessageLimit);
  ws.auto_fragment(false);  // one frame per outgoing text
  ws.text(true);
}

}  // namespace

// Strand. The connect bound ran out: the attempt fails as a time-out.
void RealtimeTask::on_connect_deadline() {
  attempt_timed_out_ = true;
  resolver_.cancel();
  if (close_stream_) close_stream_();
}

// What an attempt's failure is reported as.
error_code RealtimeTask::attempt_error(error_code ec) const {
  if (is_stopped()) return RealtimeError::stopped;
  // Beast's own handshake limit is the same bound, whichever timer fires first.
  if (attempt_timed_out_ || ec == beast::error::timeout) return RealtimeError::connect_timeout;
  return ec;
}

// Strand.
asio::awaitable<error_code> RealtimeTask::attempt(const std::string& token, bool& had_session) {
  Result<net::RequestUrl> url = net::parse_websocket_url(build_ws_url(server_url_, token));
  if (!url) co_return make_error_code(RealtimeError::invalid_url);

  attempt_timed_out_ = false;
  deadline_.expires_after(options_.connect_timeout);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_connect_deadline();
  });
  net::ProxyChoice route = options_.find_proxy ? options_.find_proxy(*url) : net::ProxyChoice(std::nullopt);
  if (!route) {
    deadline_.cancel();
    co_return attempt_error(asio::error::invalid_argument);
  }
  proxy_ = std::move(*route);
  // Through a proxy only the proxy's own name is looked up here.
  const std::string& host = proxy_ ? proxy_->host : url->host;
  const std::string& port = proxy_ ? proxy_->port : url->port;
  auto [resolve_ec, addresses] = co_await resolver_.async_resolve(host, port, use_result);
  if (resolve_ec || is_stopped() || attempt_timed_out_) {
    deadline_.cancel();
    co_return attempt_error(resolve_ec ? resolve_ec : asio::error::operation_aborted);
  }
  if (url->tls) {
    auto holder =
        std::make_shared<TlsWsWithContext>(net::tls_client_context(options_.extra_trust_anchors_pem), strand_);
    std::shared_ptr<TlsWs> ws(holder, &holder->ws);
    if (!net::configure_tls_connection(ws->next_layer().native_handle(), url->host)) {
      deadline_.cancel();
      co_return attempt_error(asio::error::invalid_argument);
    }
    co_return co_await connect_and_serve(std::move(ws), *url, addresses, had_session);
  }
  co_return co_await connect_and_serve(std::make_shared<PlainWs>(strand_), *url, addresses, had_session);
}

template <class Ws>
asio::awaitable<error_code> RealtimeTask::connect_and_serve(std::shared_ptr<Ws> ws, const net::RequestUrl& url,
                                                            const Addresses& addresses, bool& had_session) {
  close_stream_ = [weak = std::weak_ptr<Ws>(ws)] {
    if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close();
  };
  error_code ec = co_await connect(*ws, url, addresses);
  deadline_.cancel();
  if (ec || is_stopped() || attempt_timed_out_) {
    close_stream_ = nullptr;
    co_return attempt_error(ec ? ec : asio::error::operation_aborted);
  }
  had_session = true;
  ec = co_await serve(ws);
  close_stream_ = nullptr;
  co_return is_stopped() ? make_error_code(RealtimeError::stopped) : ec;
}

template <class Ws>
asio::awaitable<error_code> RealtimeTask::connect(Ws& ws, const net::RequestUrl& url, const Addresses& addresses) {
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(addresses, use_result);
  if (connect_ec || is_stopped() || attempt_timed_out_) co_return connect_ec;
  // ws and wss alike go through a tunnel: a proxy may not pass an upgrade on.
  if (proxy_) {
    net::TunnelOutcome tunnel = co_await net::open_tunnel(beast::get_lowest_layer(ws), *proxy_, url.host, url.port);
    if (!tunnel || is_stopped() || attempt_timed_out_) co_return tunnel.error;
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_result);
    if (tls_ec || is_stopped() || attempt_timed_out_) co_return tls_ec;
  }
  prepare_stream(ws, options_);
  websocket::response_type response;
  auto [handshake_ec] = co_await ws.async_handshake(response, url.host_header, url.target, use_result);
  if (handshake_ec == websocket::error::upgrade_declined && response.result() == beast::http::status::unauthorized) {
    co_return make_error_code(RealtimeError::unauthorized);
  }
  co_return handshake_ec;
}

}  // namespace kc
