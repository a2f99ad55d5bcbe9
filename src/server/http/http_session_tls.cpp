// The HTTP session over TLS.
#include "server/http/http_session.hpp"
#include "server/http/sessions.hpp"

namespace kc::server {

void serve_tls(ServerState& state, tcp::socket socket, asio::ssl::context& tls, std::unique_ptr<ConnectionSlot> slot) {
  HttpSession<TlsStream>::launch(state, TlsStream(PlainStream(std::move(socket)), tls), std::move(slot));
}

}  // namespace kc::server
