#pragma once
// Serving an accepted connection: plain or TLS, each compiled in a unit of its own.

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace kc::server {

struct ServerState;
class ConnectionSlot;

void serve_plain(ServerState& state, boost::asio::ip::tcp::socket socket, std::unique_ptr<ConnectionSlot> slot);
void serve_tls(ServerState& state, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
               std::unique_ptr<ConnectionSlot> slot);

}  // namespace kc::server
