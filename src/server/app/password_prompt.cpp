#include "server/app/password_prompt.hpp"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <ostream>

namespace kc::server {
namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
termios g_saved_terminal{};

// A signal that ends the program while the password is typed must not leave
// the terminal without echo.
void restore_terminal_and_reraise(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off on the terminal of standard input for the life of the object; the
// line break of Enter is still shown, so the next prompt starts a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    struct sigaction handler {};
    handler.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) ::sigaction(ENDING_SIGNALS[i], &handler, &previous_[i]);
    termios quiet = g_saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) ::sigaction(ENDING_SIGNALS[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct sigaction previous_[std::size(ENDING_SIGNALS)] {};
  bool active_ = false;
};

}  // namespace

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> read_password_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return fail(Fault::Invalid, "no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ask_new_password(std::istream& in, std::ostream& prompts, std::string_view username) {
  EchoOff quiet;
  prompts << "New password of " << username << ": " << std::flush;
  auto first = read_password_line(in);
  if (!first) return fail(Fault::Invalid, "no password typed");
  prompts << "The same password again: " << std::flush;
  auto second = read_password_line(in);
  if (!second) return fail(Fault::Invalid, "no password typed");
  if (*first != *second) return fail(Fault::Invalid, "the two passwords differ; nothing was changed");
  return first;
}

Result<std::string> random_password() {
  static constexpr std::string_view ALPHABET = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  constexpr std::size_t LENGTH = 20;  // about 116 bits
  if (sodium_init() < 0) return fail(Fault::Unavailable, "cannot make a random password: libsodium did not start");
  std::string password;
  for (std::size_t i = 0; i < LENGTH; ++i) {
    password += ALPHABET[randombytes_uniform(static_cast<std::uint32_t>(ALPHABET.size()))];
  }
  return password;
}

}  // namespace kc::server
