/*
 * Chains the start-up steps into one coroutine: load the saved session, pick a server, resume the
 * session or ask for a login, then enter the chat list. An error from any step before the chat
 * phase is returned at once. The client chosen with the server is used throughout, so tokens set
 * while restoring or logging in go with it into the chat phase.
 */
#include "main/run.hpp"

#include "config/config.hpp"
#include "main/chat_phase.hpp"
#include "main/login_screen.hpp"
#include "main/server_selection.hpp"
#include "session/session.hpp"

namespace kc {

boost::asio::awaitable<Status> run(const Runtime& runtime) {
  std::optional<Session> saved = load_session();
  // A saved session decides the server before the environment does.
  std::string configured = resolve_server_url(saved ? std::optional<std::string>(saved->server_url) : std::nullopt);

  Result<SelectedServer> selected = co_await select_server(runtime.main, std::move(configured), runtime.console);
  if (!selected) co_return std::move(selected).error();
  runtime.console.print_out("проверка сессии...\n");

  Result<std::optional<Session>> restored = co_await restore_session(selected->client, std::move(saved), runtime.console);
  if (!restored) co_return std::move(restored).error();
  Session session;
  // An empty optional is not a failure: there is no session to resume, so the login screen takes
  // over.
  if (*restored) {
    runtime.console.print_out("вход по сохранённой сессии\n");
    session = std::move(**restored);
  } else {
    Result<Session> logged_in = co_await login_screen(selected->client, selected->server_url, runtime.console);
    if (!logged_in) co_return std::move(logged_in).error();
    session = std::move(*logged_in);
  }

  // Kept in this frame because chat_list_loop only borrows it by reference.
  ShellContext context = co_await start_realtime(runtime, std::move(*selected), std::move(session));
  co_return co_await chat_list_loop(context);
}

}  // namespace kc
