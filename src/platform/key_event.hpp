#pragma once
// One key press as the hidden-input reader sees it, on every platform.

namespace kc::platform {

struct KeyEvent {
  enum class Kind {
    Char,       // a character key, with or without modifiers: `ch` holds the character
    Enter,
    Backspace,
    Escape,
    CtrlC,      // Ctrl+C while the console is in raw mode
    Paste,      // a whole paste delivered as one event; its text is discarded
    Ignored,    // any other key, a release, or a non-key event
    ReadError,  // reading failed or input ended
  };
  Kind kind = Kind::Ignored;
  char32_t ch = 0;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace kc::platform
