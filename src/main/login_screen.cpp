#include "main/login_screen.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "tui/frame.hpp"
#include "tui/terminal.hpp"

namespace kc {
namespace {

// The "username" of the saved session's user, when it is a non-empty string.
std::string default_login_name() {
  std::optional<Session> saved = load_session();
  if (!saved) return {};
  return json_string_or_empty(saved->user, "username");
}

void print_login_frame(const std::string& server_url) {
  std::string frame = screen_header();
  frame.append(LOGIN_TITLE_LINE).append("\n");
  frame.append(login_frame_line(server_url)).append("\n");
  frame.append(FRAME_BORDER).append("\n");
  print_out(frame);
}

// Overwrites a secret before its memory is given back.
void forget(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

void end_after_input_ended() {
  (void)restore_terminal();
  std::_Exit(0);
}

boost::asio::awaitable<Result<Session>> login_screen(ApiClient& client, std::string server_url) {
  const std::string default_name = default_login_name();
  for (;;) {
    if (input_ended()) end_after_input_ended();
    print_login_frame(server_url);

    std::string name;
    if (default_name.empty()) {
      name = prompt_line("логин: ");
    } else {
      name = prompt_line("логин [" + default_name + "]: ");
      if (name.empty() && !input_ended()) name = default_name;
    }
    if (name.empty() && input_ended()) end_after_input_ended();

    std::string password = prompt_hidden("пароль: ");
    if (password.empty() && input_ended()) end_after_input_ended();
    if (name.empty() || password.empty()) {
      forget(password);
      print_err("Введите логин и пароль\n");
      continue;
    }

    Result<Json> answer = co_await client.login(name, password);
    forget(password);
    if (answer) {
      print_out("Вход выполнен\n");
      Result<Session> session = session_from_auth_response(server_url, *answer);
      if (!session) co_return std::move(session).error();
      client.set_tokens(session->access_token, session->refresh_token);
      co_return session;
    }
    const ApiError& error = answer.error();
    if (error.kind() == ApiError::Kind::Server) {
      print_err("Ошибка: " + error.message() + "\n");
    } else {
      print_err("Ошибка сети: " + error.text() + "\n");
    }
  }
}

}  // namespace kc
