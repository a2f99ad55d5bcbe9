// The WebSocket session over plain TCP.
#include "server/http/websocket_open.hpp"
#include "server/http/websocket_session.hpp"

namespace kc::server {

// Hands everything to open_websocket_session with a PlainStream and returns its answer unchanged;
// log_detail comes in by value, so it can be moved on without a copy.
bool open_websocket(ServerState& state, PlainStream& stream, std::unique_ptr<ConnectionSlot>& slot, const Principal& who,
                    const std::string& source, Request& request, std::chrono::steady_clock::time_point started,
                    std::string log_detail) {
  return open_websocket_session(state, stream, slot, who, source, request, started, std::move(log_detail));
}

}  // namespace kc::server
