/*
 * Probes candidate servers in order, then tries to resume a saved login on the chosen one. The
 * client that passed the health probe is handed on inside SelectedServer, and restore_session puts
 * the saved tokens into it and tests them by fetching the user. A login that cannot be resumed
 * gives an empty optional rather than an error, so the caller can ask for a new one.
 */
#include "main/server_selection.hpp"

#include "config/config.hpp"
#include "net/proxy.hpp"

namespace kc {

std::vector<std::string> server_candidates(const std::string& configured_url) {
  std::vector<std::string> candidates{configured_url};
  // Plain, case-sensitive substring tests: "LOCALHOST" still gets the local fallback.
  if (configured_url.find("localhost") == std::string::npos && configured_url.find("127.0.0.1") == std::string::npos) {
    candidates.emplace_back(LOCAL_SERVER_URL);
  }
  return candidates;
}

boost::asio::awaitable<Result<SelectedServer>> select_server(boost::asio::any_io_executor executor,
                                                             std::string configured_url, Console& console,
                                                             std::chrono::milliseconds health_retry_delay) {
  ApiClientOptions options;
  options.health_retry_delay = health_retry_delay;
  options.find_proxy = net::system_proxy();
  options.extra_trust_anchors_pem = extra_trust_anchors_pem();
  for (const std::string& candidate : server_candidates(configured_url)) {
    console.print_out("подключение к " + candidate + " ...\n");
    // Each candidate gets its own client, built from the same options; one that fails its probe is
    // dropped at the end of the round.
    ApiClient client(executor, candidate, options);
    if (co_await client.health()) {
      console.print_out("сервер доступен\n");
      co_return SelectedServer{std::move(client), candidate};
    }
    console.print_out("нет ответа от " + candidate + "\n");
  }
  console.print_err("ни один сервер не ответил\n");
  console.print_err("Прод: " + std::string(DEFAULT_SERVER_URL) + " | Локально: http://localhost:8080\n");
  co_return ApiError::other("сервер недоступен");
}

boost::asio::awaitable<Result<std::optional<Session>>> restore_session(ApiClient& client,
                                                                       std::optional<Session> saved,
                                                                       Console& console) {
  // Both tokens are required. With either one empty, nothing is sent and the saved file stays.
  if (!saved || saved->access_token.empty() || saved->refresh_token.empty()) {
    co_return std::optional<Session>{};
  }
  client.set_tokens(saved->access_token, saved->refresh_token);
  Result<Json> user = co_await client.me();
  if (!user) {
    console.print_err("сессия недействительна: " + user.error().text() + "\n");
    (void)delete_session();
    co_return std::optional<Session>{};
  }
  Session session = std::move(*saved);
  session.user = std::move(*user);
  // Read back from the client, which holds the newest pair; it may differ from the one set above.
  session.access_token = client.access_token();
  session.refresh_token = client.refresh_token();
  if (Status stored = save_session(session); !stored) co_return std::move(stored).error();
  co_return std::optional<Session>{std::move(session)};
}

}  // namespace kc
