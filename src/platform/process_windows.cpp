// Windows process facts: the environment is read as UTF-16 and converted
// strictly, so a lone surrogate counts as not valid Unicode.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kc::platform {

namespace {

std::optional<std::wstring> widen(const char* text) {
  int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), size);
  // With length -1 the count includes the terminating null, which is cut off here: "PATH" gives a
  // size of 5 and a string of 4.
  wide.resize(static_cast<std::size_t>(size) - 1);
  return wide;
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  std::optional<std::wstring> wide_name = widen(name);
  if (!wide_name) return std::nullopt;
  DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;  // unset
  std::wstring value(size, L'\0');
  DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
  // On success the length leaves out the null and so is below size. If the value grew between the
  // two calls, the larger size needed comes back and the value is given up. A variable set to an
  // empty text (size 1, length 0) also yields nothing.
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  // The explicit length keeps the null out of the count, so bytes is the exact size of the UTF-8
  // text.
  int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), utf8.data(),
                        bytes, nullptr, nullptr);
  return utf8;
}

std::optional<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A path that does not fit is cut and the buffer size returned, so only a smaller length
    // proves it whole.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    // Doubling from 260 runs through 520 and 1040 up to 33280, the last size tried.
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kc::platform
