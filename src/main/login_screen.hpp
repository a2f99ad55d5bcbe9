#pragma once
// The login screen: asks for a login name and a hidden password until the server
// accepts them, then hands back the new session, already saved.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "api/client.hpp"
#include "util/error.hpp"
#include "session/session.hpp"
#include "tui/console.hpp"

namespace kc {

// When it returns a session, the client already holds that session's token pair.
// Once standard input has ended the program ends here (exit code 0) instead of
// asking again and again.
boost::asio::awaitable<Result<Session>> login_screen(ApiClient& client, std::string server_url, Console& console);

}  // namespace kc
