#pragma once
// Accepts connections, refuses those beyond the limits, and hands each of the
// others to a session on a strand of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "server/core/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kc::server {

struct ServerState;

// Opens `acceptor`, binds it and listens: on `host` as an IP address, on the
// first IPv4 (else IPv6) address of a host name, or, when empty, on every interface.
Status listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, std::uint16_t port);

// "192.0.2.1:8080" or "[2001:db8::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

class Listener {
 public:
  // With `tls`, every connection speaks TLS.
  Listener(ServerState& state, boost::asio::io_context& ioc, boost::asio::ssl::context* tls);

  // `host` is an IP address, a host name, or empty for every interface.
  Status listen(const std::string& host, std::uint16_t port);
  void start();
  // On the listener's strand: stops accepting.
  void close();
  boost::asio::any_io_executor executor() { return acceptor_.get_executor(); }
  std::uint16_t port() const;
  // The bound address and port, an IPv6 address in brackets.
  std::string address() const;
  // On the listener's strand: connections accepted from now on use `tls`.
  void use_tls(boost::asio::ssl::context* tls);

 private:
  boost::asio::awaitable<void> accept_loop();

  ServerState& state_;
  boost::asio::io_context& ioc_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kc::server
