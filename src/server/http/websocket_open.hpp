#pragma once
// The hand-over from an HTTP session to a WebSocket session, compiled once per
// stream type in a unit of its own.

#include <chrono>
#include <memory>
#include <string>

#include "server/http/server_state.hpp"
#include "server/http/session_common.hpp"

namespace kc::server {

// Subscribes a WebSocket session of `who` to the hub and hands it the stream
// and the slot; the session then answers the upgrade. False, and nothing taken,
// when the user already holds as many sockets as one may.
bool open_websocket(ServerState& state, PlainStream& stream, std::unique_ptr<ConnectionSlot>& slot,
                    const Principal& who, const std::string& source, Request& request,
                    std::chrono::steady_clock::time_point started, std::string log_detail);
bool open_websocket(ServerState& state, TlsStream& stream, std::unique_ptr<ConnectionSlot>& slot,
                    const Principal& who, const std::string& source, Request& request,
                    std::chrono::steady_clock::time_point started, std::string log_detail);

}  // namespace kc::server
