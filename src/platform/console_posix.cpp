// POSIX console: termios raw mode, ANSI sequences, and one buffered reader over
// file descriptor 0 shared by line input and key input, so no byte is lost
// when a screen switches between the two.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/console.hpp"
#include "platform/key_decoder.hpp"
#include "util/unicode.hpp"

namespace kc::platform {
namespace {

// How long to wait after an ESC for the rest of an escape sequence.
constexpr int kEscapeSequenceWaitMs = 40;

class StdinReader {
 public:
  // Returns the next byte, or -1 at end of input or on a read error.
  int get() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  bool buffered() const { return pos_ < len_; }
  bool ended() const { return ended_; }

  // True when a byte can be read within `timeout_ms` without blocking longer.
  bool ready_within(int timeout_ms) {
    if (buffered()) return true;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&fd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

 private:
  bool fill() {
    if (ended_) return false;
    ssize_t n = 0;
    do {
      n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;  // end of input, or a descriptor that cannot be read
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  std::array<char, 4096> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

StdinReader& stdin_reader() {
  static StdinReader reader;
  return reader;
}

struct RawState {
  std::mutex mutex;
  bool active = false;
  termios saved{};
};

RawState& raw_state() {
  static RawState state;
  return state;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void use_utf8_console() {}
void restore_console() {}

void route_interrupts_away_from_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool write(Stream stream, std::string_view bytes) {
  return write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, bytes);
}

LineRead read_line() {
  StdinReader& in = stdin_reader();
  LineRead line;
  for (;;) {
    int c = in.get();
    if (c < 0) {
      // A last line without a line end still counts as a line.
      line.ok = !line.text.empty();
      line.ended = true;
      break;
    }
    line.text += static_cast<char>(c);
    if (c == '\n') {
      line.ok = true;
      break;
    }
  }
  if (line.ok && !is_valid_utf8(line.text)) {
    line.ok = false;
    line.text.clear();
  }
  return line;
}

std::error_code enter_raw_mode() {
  RawState& state = raw_state();
  std::lock_guard lock(state.mutex);
  if (state.active) return {};
  termios current{};
  if (::tcgetattr(STDIN_FILENO, &current) != 0) return {errno, std::system_category()};
  termios raw = current;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return {errno, std::system_category()};
  state.saved = current;
  state.active = true;
  return {};
}

std::error_code leave_raw_mode() {
  RawState& state = raw_state();
  std::lock_guard lock(state.mutex);
  if (!state.active) return {};
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &state.saved) != 0) return {errno, std::system_category()};
  state.active = false;
  return {};
}

KeyEvent read_key() {
  static KeyDecoder decoder;
  static std::deque<KeyEvent> pending;
  StdinReader& in = stdin_reader();
  std::vector<KeyEvent> decoded;
  while (pending.empty()) {
    if (decoder.awaiting_escape_decision() && !in.ready_within(kEscapeSequenceWaitMs)) {
      decoder.timeout(decoded);
    } else {
      int c = in.get();
      if (c < 0) return KeyEvent{KeyEvent::Kind::ReadError, 0};
      decoder.feed(static_cast<unsigned char>(c), decoded);
    }
    pending.insert(pending.end(), decoded.begin(), decoded.end());
    decoded.clear();
  }
  KeyEvent event = pending.front();
  pending.pop_front();
  return event;
}

void clear_screen() {
  // Redirected output is a record of the text alone: no control bytes in it.
  if (!::isatty(STDOUT_FILENO)) return;
  write(Stream::Out, "\x1b[2J");
  write(Stream::Out, "\x1b[1;1H");
}

std::error_code leave_alternate_screen_buffer() {
  // Only a terminal has screen buffers; a redirected output gets no control bytes.
  if (!::isatty(STDOUT_FILENO)) return {};
  if (!write(Stream::Out, "\x1b[?1049l")) return {errno, std::system_category()};
  return {};
}

}  // namespace kc::platform
