// Windows console: code page 65001, console modes, ReadConsoleInputW for keys and
// ReadConsoleW for lines (byte reads of UTF-8 from a console are unreliable).
// Redirected handles fall back to plain byte reads and writes.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/console.hpp"

namespace kc::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

std::wstring to_utf16(std::string_view text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                        size, nullptr, nullptr);
  return out;
}

struct InputState {
  std::string pending;  // bytes read from a redirected input but not yet returned
  bool ended = false;
  wchar_t high_surrogate = 0;
};

InputState& input_state() {
  static InputState state;
  return state;
}

struct RawState {
  std::mutex mutex;
  bool active = false;
  DWORD saved_mode = 0;
};

RawState& raw_state() {
  static RawState state;
  return state;
}

// Reads more input into `pending`; false at end of input or on failure.
bool fill_pending(InputState& state) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) {
    wchar_t buffer[512];
    DWORD count = 0;
    if (!::ReadConsoleW(in, buffer, 512, &count, nullptr) || count == 0) return false;
    // Ctrl+Z on its own line is the console's end of input.
    if (count >= 1 && buffer[0] == 0x1A) return false;
    state.pending += to_utf8(std::wstring_view(buffer, count));
    return true;
  }
  char buffer[4096];
  DWORD count = 0;
  if (!::ReadFile(in, buffer, sizeof buffer, &count, nullptr) || count == 0) return false;
  state.pending.append(buffer, count);
  return true;
}

}  // namespace

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Let the console interpret the few ANSI sequences the client writes.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void route_interrupts_away_from_this_thread() {
  // Console control events are delivered on a thread of their own already.
}

bool write(Stream stream, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (is_console(handle)) {
    std::wstring wide = to_utf16(bytes);
    const wchar_t* data = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, data, left, &written, nullptr)) return false;
      data += written;
      left -= written;
    }
    return true;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

LineRead read_line() {
  InputState& state = input_state();
  LineRead line;
  for (;;) {
    std::size_t end = state.pending.find('\n');
    if (end != std::string::npos) {
      line.text = state.pending.substr(0, end + 1);
      state.pending.erase(0, end + 1);
      line.ok = true;
      return line;
    }
    if (state.ended || !fill_pending(state)) {
      state.ended = true;
      line.ended = true;
      line.ok = !state.pending.empty();
      line.text = std::move(state.pending);
      state.pending.clear();
      return line;
    }
  }
}

std::error_code enter_raw_mode() {
  RawState& state = raw_state();
  std::lock_guard lock(state.mutex);
  if (state.active) return {};
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return last_error();
  DWORD raw = mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  if (!::SetConsoleMode(in, raw)) return last_error();
  state.saved_mode = mode;
  state.active = true;
  return {};
}

std::error_code leave_raw_mode() {
  RawState& state = raw_state();
  std::lock_guard lock(state.mutex);
  if (!state.active) return {};
  if (!::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), state.saved_mode)) return last_error();
  state.active = false;
  return {};
}

KeyEvent read_key() {
  using Kind = KeyEvent::Kind;
  InputState& state = input_state();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &count) || count == 0) return {Kind::ReadError, 0};
    if (record.EventType != KEY_EVENT) continue;  // focus, mouse, size and menu events
    const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
    if (!k.bKeyDown) continue;
    const bool ctrl = (k.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    const WORD vk = k.wVirtualKeyCode;
    if (ctrl && vk == 'C') return {Kind::CtrlC, 0};
    if (vk == VK_BACK) return {Kind::Backspace, 0};
    if (vk == VK_RETURN) return {Kind::Enter, 0};
    if (vk == VK_ESCAPE) return {Kind::Escape, 0};
    if (ctrl && vk >= 'A' && vk <= 'Z') return {Kind::Char, static_cast<char32_t>(U'a' + (vk - 'A'))};
    const wchar_t unit = k.uChar.UnicodeChar;
    if (unit == 0 || unit < 0x20 || unit == 0x7F) continue;  // arrows, F-keys, Tab and the like
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      state.high_surrogate = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (state.high_surrogate == 0) continue;
      char32_t cp = 0x10000 + ((static_cast<char32_t>(state.high_surrogate) - 0xD800) << 10) + (unit - 0xDC00);
      state.high_surrogate = 0;
      return {Kind::Char, cp};
    }
    state.high_surrogate = 0;
    return {Kind::Char, static_cast<char32_t>(unit)};
  }
}

void clear_screen() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    COORD origin{0, 0};
    ::FillConsoleOutputCharacterW(out, L' ', cells, origin, &written);
    ::FillConsoleOutputAttribute(out, info.wAttributes, cells, origin, &written);
    ::SetConsoleCursorPosition(out, origin);
  }
  // Redirected output (no console) is a record of the text alone: no control bytes in it.
}

std::error_code leave_alternate_screen_buffer() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(out)) return {};
  if (!::SetConsoleActiveScreenBuffer(out)) return last_error();
  return {};
}

}  // namespace kc::platform
