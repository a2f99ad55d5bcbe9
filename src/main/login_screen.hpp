#pragma once
// The login screen: asks for a login name and a hidden password until the server
// accepts them, then hands back the new session, already saved.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/client.hpp"
#include "api/error.hpp"
#include "session/session.hpp"

namespace kc {

// When it returns a session, the client already holds that session's token pair.
// Once standard input has ended the program ends here (exit code 0) instead of
// asking again and again.
boost::asio::awaitable<Result<Session>> login_screen(ApiClient& client, std::string server_url);

// Restores the terminal and ends the process with exit code 0 after standard
// input has ended while nothing is running in the background.
[[noreturn]] void end_after_input_ended();

}  // namespace kc
