#pragma once
// Turns the bytes a POSIX terminal sends in raw mode into key events.
// Pure and platform-free so that every sequence can be tested without a terminal.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/key_event.hpp"

namespace kc::platform {

class KeyDecoder {
 public:
  // Feeds one byte; complete events are appended to `out`.
  void feed(unsigned char byte, std::vector<KeyEvent>& out);
  // No further byte arrived soon after an ESC: a lone ESC is the Escape key.
  // Only asked while awaiting_escape_decision(); otherwise it does nothing.
  void timeout(std::vector<KeyEvent>& out);
  // True right after an ESC, when only a pause tells Escape from a sequence.
  bool awaiting_escape_decision() const { return state_ == State::Escape; }

 private:
  enum class State { Ground, Utf8, Escape, Csi, Ss3, Paste };

  void ground(unsigned char byte, std::vector<KeyEvent>& out);
  void utf8_continuation(unsigned char byte, std::vector<KeyEvent>& out);
  void start_utf8(char32_t lead_bits, int remaining, char32_t min_value);
  void finish_csi(unsigned char final_byte, std::vector<KeyEvent>& out);

  State state_ = State::Ground;
  char32_t utf8_value_ = 0;
  int utf8_remaining_ = 0;
  char32_t utf8_min_ = 0;
  std::string csi_params_;
  std::size_t paste_match_ = 0;
};

}  // namespace kc::platform
