#pragma once
// Environment variables and the process id in tests, the same way on every platform.

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kc::test {

// Sets `name` to the UTF-8 text `value` for this process.
inline void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  // The client reads the wide environment, so the value is set in UTF-16.
  std::wstring wide(value.size(), L'\0');
  int size = ::MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), wide.data(),
                                   static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(size > 0 ? size : 0));
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  ::SetEnvironmentVariableW(wide_name.c_str(), wide.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void set_environment(const char* name, const std::filesystem::path& value) {
  const std::u8string text = value.u8string();
  set_environment(name, std::string(text.begin(), text.end()));
}

inline long process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

#ifdef KC_CLIENT_EXE
// The client the end-to-end tests start: this tree's build, or the one named by
// KC_CLIENT_UNDER_TEST (the test command runs them again with the Release build,
// which links its libraries differently).
inline std::string client_executable() {
  const char* chosen = std::getenv("KC_CLIENT_UNDER_TEST");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(KC_CLIENT_EXE);
}
#endif

}  // namespace kc::test
