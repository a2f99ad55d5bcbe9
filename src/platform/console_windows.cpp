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
#include "platform/console_key_record.hpp"
#include "util/unicode.hpp"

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
  std::string pending;  // bytes read but not yet returned as a line
  bool ended = false;
  ConsoleKeyMapper keys;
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
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      if (::ReadConsoleW(in, buffer, 512, &count, nullptr) && count > 0) break;
      // Ctrl+C cuts a read short; the control handler decides what it means, so read again.
      if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
      return false;
    }
    // Ctrl+Z on its own line is the console's end of input.
    if (count >= 1 && buffer[0] == 0x1A) return false;
    std::string utf8 = to_utf8(std::wstring_view(buffer, count));
    // Text that is not valid UTF-16 (a lone surrogate) makes the line invalid.
    state.pending += utf8.empty() ? std::string("\xFF") : utf8;
    return true;
  }
  char buffer[4096];
  DWORD count = 0;
  if (!::ReadFile(in, buffer, sizeof buffer, &count, nullptr) || count == 0) return false;
  state.pending.append(buffer, count);
  return true;
}

// What use_utf8_console changed, to be put back on the way out.
struct SavedConsole {
  std::mutex mutex;
  UINT output_code_page = 0;  // 0: not changed by us
  UINT input_code_page = 0;
  bool output_mode_changed = false;
  DWORD output_mode = 0;
};

SavedConsole& saved_console() {
  static SavedConsole saved;
  return saved;
}

// True when the console on `handle` interprets ANSI sequences itself.
bool accepts_virtual_terminal(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void use_utf8_console() {
  SavedConsole& saved = saved_console();
  std::lock_guard lock(saved.mutex);
  const UINT output = ::GetConsoleOutputCP();
  const UINT input = ::GetConsoleCP();
  if (::SetConsoleOutputCP(CP_UTF8)) saved.output_code_page = output;
  if (::SetConsoleCP(CP_UTF8)) saved.input_code_page = input;
  // Let the console interpret the few ANSI sequences the client writes, where it can.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode) && ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    saved.output_mode = mode;
    saved.output_mode_changed = true;
  }
}

void restore_console() {
  SavedConsole& saved = saved_console();
  std::lock_guard lock(saved.mutex);
  if (saved.output_code_page != 0) ::SetConsoleOutputCP(saved.output_code_page);
  if (saved.input_code_page != 0) ::SetConsoleCP(saved.input_code_page);
  if (saved.output_mode_changed) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), saved.output_mode);
  saved.output_code_page = saved.input_code_page = 0;
  saved.output_mode_changed = false;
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
      break;
    }
    if (state.ended || !fill_pending(state)) {
      state.ended = true;
      line.ended = true;
      line.ok = !state.pending.empty();
      line.text = std::move(state.pending);
      state.pending.clear();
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
  InputState& state = input_state();
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!::ReadConsoleInputW(in, &record, 1, &count) || count == 0) return {KeyEvent::Kind::ReadError, 0};
    if (record.EventType != KEY_EVENT) continue;  // focus, mouse, size and menu events
    KeyEvent key = state.keys.map(console_key_record(record.Event.KeyEvent));
    if (key.kind != KeyEvent::Kind::Ignored) return key;
  }
}

void clear_screen() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(out)) return;  // a redirected output gets no control bytes
  if (accepts_virtual_terminal(out)) {
    write(Stream::Out, "\x1b[2J");
    write(Stream::Out, "\x1b[1;1H");
    return;
  }
  CONSOLE_SCREEN_BUFFER_INFO info;
  COORD origin{0, 0};
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    ::FillConsoleOutputCharacterW(out, L' ', cells, origin, &written);
    ::FillConsoleOutputAttribute(out, info.wAttributes, cells, origin, &written);
  }
  ::SetConsoleCursorPosition(out, origin);
}

std::error_code leave_alternate_screen_buffer() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(out)) return {};
  if (accepts_virtual_terminal(out)) {
    if (!write(Stream::Out, "\x1b[?1049l")) return last_error();
    return {};
  }
  if (!::SetConsoleActiveScreenBuffer(out)) return last_error();
  return {};
}

}  // namespace kc::platform
