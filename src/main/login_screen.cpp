/*
 * Asks for a name and password in a loop and exchanges them for a session. Each round redraws the
 * frame and reads both fields; a blank field or a failed login prints a line and starts over. An
 * accepted answer becomes a Session, whose tokens go into the client before it is returned.
 */
#include "main/login_screen.hpp"

#include "main/entry.hpp"
#include "protocol/records.hpp"
#include "tui/frame.hpp"
#include "util/secret.hpp"

namespace kc {
namespace {

// The "username" of the saved session's user, when it is a non-empty string.
std::string default_login_name() {
  // A session skipped by restore_session for an empty token keeps its file, so its user name can
  // still be offered here.
  std::optional<Session> saved = load_session();
  if (!saved) return {};
  return protocol::read_user(saved->user).username.text_or_empty();
}

void print_login_frame(const std::string& server_url, Console& console) {
  std::string frame = screen_header();
  frame.append(LOGIN_TITLE_LINE).append("\n");
  frame.append(login_frame_line(server_url)).append("\n");
  frame.append(FRAME_BORDER).append("\n");
  console.print_out(frame);
}

}  // namespace

boost::asio::awaitable<Result<Session>> login_screen(ApiClient& client, std::string server_url, Console& console) {
  const std::string default_name = default_login_name();
  for (;;) {
    if (console.input_ended()) end_process(0);
    print_login_frame(server_url, console);

    std::string name;
    if (default_name.empty()) {
      name = console.prompt_line("логин: ");
    } else {
      name = console.prompt_line("логин [" + default_name + "]: ");
      // Enter alone takes the default. An empty read at the end of input must not, or the check
      // below would no longer end the program.
      if (name.empty() && !console.input_ended()) name = default_name;
    }
    if (name.empty() && console.input_ended()) end_process(0);

    std::string password = console.prompt_hidden("пароль: ");
    if (password.empty() && console.input_ended()) end_process(0);
    if (name.empty() || password.empty()) {
      wipe_secret(password);
      console.print_err("Введите логин и пароль\n");
      continue;
    }

    Result<Json> answer = co_await client.login(name, password);
    // Wiped before the answer is examined, so the success and error branches both run without it.
    wipe_secret(password);
    if (answer) {
      console.print_out("Вход выполнен\n");
      Result<Session> session = session_from_auth_response(server_url, *answer);
      // An accepted login whose answer yields no session ends the flow with an error instead of
      // asking again.
      if (!session) co_return std::move(session).error();
      client.set_tokens(session->access_token, session->refresh_token);
      co_return session;
    }
    const ApiError& error = answer.error();
    if (error.kind() == ApiError::Kind::Server) {
      console.print_err("Ошибка: " + error.message() + "\n");
    } else {
      console.print_err("Ошибка сети: " + error.text() + "\n");
    }
  }
}

}  // namespace kc
