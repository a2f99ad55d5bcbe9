#pragma once
// The first steps of the main flow: pick a server that answers its health probe
// and resume the saved session when the server still accepts it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "util/error.hpp"
#include "session/session.hpp"
#include "tui/console.hpp"

namespace kc {

inline constexpr std::string_view LOCAL_SERVER_URL = "http://localhost:8080";

struct SelectedServer {
  ApiClient client;        // holds no tokens yet
  std::string server_url;  // the candidate exactly as it stood in the list
};

// The configured URL, then the local server unless the configured one already is local.
std::vector<std::string> server_candidates(const std::string& configured_url);

// `health_retry_delay` is the pause between unanswered health probes of one
// candidate. (A plain duration, not ApiClientOptions: GCC 12 copies an aggregate
// holding a std::string wrongly into a coroutine's frame when the argument is a
// temporary, the default argument included.)
boost::asio::awaitable<Result<SelectedServer>> select_server(
    boost::asio::any_io_executor executor, std::string configured_url, Console& console,
    std::chrono::milliseconds health_retry_delay = HEALTH_RETRY_DELAY);

// The saved session renewed and saved again, or nothing when there is none or the
// server turned it down (the file is then deleted). Fails only when saving fails.
boost::asio::awaitable<Result<std::optional<Session>>> restore_session(ApiClient& client,
                                                                       std::optional<Session> saved,
                                                                       Console& console);

}  // namespace kc
