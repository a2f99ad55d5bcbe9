#include "server/http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <chrono>
#include <memory>

#include "server/http/server_state.hpp"
#include "server/http/sessions.hpp"

namespace kc::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The peer's address; a dual-stack listener sees IPv4 clients as mapped IPv6
// addresses, which are named as IPv4.
std::string peer_address(const tcp::socket& socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "-";
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Refusals are logged at most once a second, with a count of those in between,
// so that a flood of connections cannot flood the log as well.
class RefusalLog {
 public:
  void refused(RequestLog& log, const std::string& source, const std::string& reason) {
    const auto now = std::chrono::steady_clock::now();
    if (now - logged_ < std::chrono::seconds(1)) {
      ++unlogged_;
      return;
    }
    std::string line = "refused a connection from " + RequestLog::source_text(source) + ": " + reason;
    if (unlogged_ > 0) line += " (and " + std::to_string(unlogged_) + " more refused before it)";
    log.line(line);
    logged_ = now;
    unlogged_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point logged_{};
  std::size_t unlogged_ = 0;
};

}  // namespace

// On a strand of its own: stop() closes it while the accept loop may be
// starting the next accept on another network thread.
Listener::Listener(ServerState& state, asio::io_context& ioc, asio::ssl::context* tls)
    : state_(state), ioc_(ioc), tls_(tls), acceptor_(asio::make_strand(ioc)) {}

namespace {

// Where to bind `host`: an address as written; a host name, its first IPv4
// address (or its first IPv6 one when it has none); empty, every interface
// (IPv6 and IPv4 together where the machine has IPv6).
Result<std::vector<tcp::endpoint>> endpoints_for(const asio::any_io_executor& executor, const std::string& host,
                                                 std::uint16_t port) {
  if (host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), port}, {tcp::v4(), port}};
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{address, port}};
  tcp::resolver resolver(executor);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return fail(Fault::Invalid, "cannot find the address of host " + host + (ec ? ": " + ec.message() : ""));
  }
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) return std::vector<tcp::endpoint>{entry.endpoint()};
    if (candidates.empty()) candidates.push_back(entry.endpoint());
  }
  return candidates;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

Status Listener::listen(const std::string& host, std::uint16_t port) { return listen_on(acceptor_, host, port); }

Status listen_on(tcp::acceptor& acceptor_, const std::string& host, std::uint16_t port) {
  auto candidates = endpoints_for(acceptor_.get_executor(), host, port);
  if (!candidates) return candidates.error();
  error_code ec;
  std::string where;
  for (const tcp::endpoint& endpoint : *candidates) {
    where = host.empty() ? ":" + std::to_string(port) : endpoint_text(endpoint);
    error_code ignored;
    acceptor_.close(ignored);
    ec.clear();
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;  // no IPv6 on this machine: the next candidate is IPv4
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && host.empty() && endpoint.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) return fail(Fault::Exists, "address " + where + " is already in use");
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Status{};
  }
  return fail(Fault::Unavailable, "cannot listen on " + where + ": " + ec.message());
}

void Listener::start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached); }

void Listener::close() {
  error_code ignored;
  acceptor_.close(ignored);
}

std::string Listener::address() const {
  error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? std::string() : endpoint_text(endpoint);
}

void Listener::use_tls(asio::ssl::context* tls) { tls_ = tls; }

std::uint16_t Listener::port() const {
  error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<void> Listener::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  RefusalLog refusals;
  for (;;) {
    auto [ec, accepted] = co_await acceptor_.async_accept(asio::make_strand(ioc_), use_tuple);
    if (state_.stopping || ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of file descriptors or similar: wait a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    tcp::socket socket(std::move(accepted));  // keeps its strand
    std::string source = peer_address(socket);
    const bool capped_per_source = !state_.trusted_proxy(source);
    if (auto refusal = state_.limits.admit(source, capped_per_source)) {
      error_code ignored;
      socket.close(ignored);
      refusals.refused(state_.log, source, *refusal);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto slot = std::make_unique<ConnectionSlot>(state_.limits, std::move(source), capped_per_source);
    if (tls_ != nullptr) {
      serve_tls(state_, std::move(socket), *tls_, std::move(slot));
    } else {
      serve_plain(state_, std::move(socket), std::move(slot));
    }
  }
}

}  // namespace kc::server
