#include "platform/key_decoder.hpp"

#include <string_view>

namespace kc::platform {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxCsiLength = 32;

KeyEvent key(KeyEvent::Kind kind, char32_t ch = 0) { return KeyEvent{kind, ch}; }

}  // namespace

void KeyDecoder::feed(unsigned char byte, std::vector<KeyEvent>& out) {
  switch (state_) {
    case State::Ground:
      ground(byte, out);
      return;
    case State::Utf8:
      utf8_continuation(byte, out);
      return;
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        csi_params_.clear();
      } else if (byte == 'O') {
        state_ = State::Ss3;
      } else if (byte == kEsc) {
        out.push_back(key(KeyEvent::Kind::Escape));  // the first ESC stood alone
      } else {
        // Alt+key: the terminal prefixes the key with ESC; the key itself counts.
        state_ = State::Ground;
        ground(byte, out);
      }
      return;
    case State::Csi:
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::Ground;
        finish_csi(byte, out);
      } else if (byte >= 0x20 && byte <= 0x3F && csi_params_.size() < kMaxCsiLength) {
        csi_params_ += static_cast<char>(byte);
      } else {
        state_ = State::Ground;  // malformed: drop the sequence
        out.push_back(key(KeyEvent::Kind::Ignored));
      }
      return;
    case State::Ss3:
      state_ = State::Ground;  // F1-F4 and keypad keys in application mode
      out.push_back(key(KeyEvent::Kind::Ignored));
      return;
    case State::Paste:
      if (static_cast<char>(byte) == kPasteEnd[paste_match_]) {
        if (++paste_match_ == kPasteEnd.size()) {
          state_ = State::Ground;
          out.push_back(key(KeyEvent::Kind::Paste));
        }
      } else {
        paste_match_ = static_cast<char>(byte) == kPasteEnd[0] ? 1 : 0;
      }
      return;
  }
}

void KeyDecoder::utf8_continuation(unsigned char byte, std::vector<KeyEvent>& out) {
  if ((byte & 0xC0) != 0x80) {
    // Broken sequence: drop it and read this byte afresh.
    state_ = State::Ground;
    ground(byte, out);
    return;
  }
  utf8_value_ = (utf8_value_ << 6) | (byte & 0x3F);
  if (--utf8_remaining_ == 0) {
    state_ = State::Ground;
    bool valid = utf8_value_ >= utf8_min_ && utf8_value_ <= 0x10FFFF &&
                 !(utf8_value_ >= 0xD800 && utf8_value_ <= 0xDFFF);
    if (valid) out.push_back(key(KeyEvent::Kind::Char, utf8_value_));
  }
}

void KeyDecoder::timeout(std::vector<KeyEvent>& out) {
  if (state_ == State::Escape) {
    out.push_back(key(KeyEvent::Kind::Escape));
    state_ = State::Ground;
  }
}

void KeyDecoder::ground(unsigned char byte, std::vector<KeyEvent>& out) {
  using Kind = KeyEvent::Kind;
  if (byte == 0x03) {
    out.push_back(key(Kind::CtrlC));
  } else if (byte == '\r' || byte == '\n') {
    out.push_back(key(Kind::Enter));
  } else if (byte == 0x7F || byte == 0x08) {
    out.push_back(key(Kind::Backspace));
  } else if (byte == kEsc) {
    state_ = State::Escape;
  } else if (byte == '\t' || byte == 0x00 || (byte >= 0x1C && byte <= 0x1F)) {
    out.push_back(key(Kind::Ignored));
  } else if (byte < 0x20) {
    // Ctrl+letter arrives as its control code; the letter itself is typed.
    out.push_back(key(Kind::Char, U'a' + (byte - 1)));
  } else if (byte < 0x80) {
    out.push_back(key(Kind::Char, byte));
  } else if ((byte & 0xE0) == 0xC0) {
    start_utf8(byte & 0x1F, 1, 0x80);
  } else if ((byte & 0xF0) == 0xE0) {
    start_utf8(byte & 0x0F, 2, 0x800);
  } else if ((byte & 0xF8) == 0xF0) {
    start_utf8(byte & 0x07, 3, 0x10000);
  }
  // A stray continuation byte or an invalid lead byte is dropped.
}

void KeyDecoder::start_utf8(char32_t lead_bits, int remaining, char32_t min_value) {
  state_ = State::Utf8;
  utf8_value_ = lead_bits;
  utf8_remaining_ = remaining;
  utf8_min_ = min_value;
}

void KeyDecoder::finish_csi(unsigned char final_byte, std::vector<KeyEvent>& out) {
  if (final_byte == '~' && csi_params_ == "200") {
    state_ = State::Paste;  // bracketed paste: everything up to ESC [ 201 ~ is one event
    paste_match_ = 0;
    return;
  }
  out.push_back(key(KeyEvent::Kind::Ignored));  // arrows, Home, End, Delete, F-keys, ...
}

}  // namespace kc::platform
