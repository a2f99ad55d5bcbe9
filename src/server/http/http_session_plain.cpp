// The HTTP session over plain TCP.
#include "server/http/http_session.hpp"
#include "server/http/sessions.hpp"

namespace kc::server {

void serve_plain(ServerState& state, tcp::socket socket, std::unique_ptr<ConnectionSlot> slot) {
  HttpSession<PlainStream>::launch(state, PlainStream(std::move(socket)), std::move(slot));
}

}  // namespace kc::server
