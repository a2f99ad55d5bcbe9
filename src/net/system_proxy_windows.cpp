// On Windows a proxy set in the environment wins; otherwise the user's own
// proxy settings apply, as WinHTTP reads them. A proxy script, or automatic
// detection of one, is asked through WinHTTP for each host.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/proxy.hpp"
#include "net/system_proxy_windows.hpp"
#include "platform/process.hpp"

namespace kc::net {

namespace {

// How long WinHTTP may take to find and run a proxy script, each step.
constexpr int kScriptTimeoutMs = 5'000;

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // The length -1 makes the count include the terminating NUL: "abc" gives 4, and the result is
  // cut back to 3 below. A count of 0 means the conversion failed, and the caller gets an empty
  // string.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // Works like narrow in the other direction, with the terminator counted and then cut off.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<std::size_t>(size) - 1);
  return out;
}

// WinHTTP hands over these strings with GlobalAlloc, so the receiver must release them with
// GlobalFree.
void free_winhttp_text(wchar_t* text) {
  if (text != nullptr) ::GlobalFree(text);
}

// Asks WinHTTP's proxy script engine for each host once, and keeps the answer
// for the rest of the run; falls back to the manual settings when no script
// answers.
class ScriptProxy {
 public:
  explicit ScriptProxy(SystemProxySettings settings) : settings_(std::move(settings)) {
    session_ = ::WinHttpOpen(L"kalumbatiro-console", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    // A session that could not be opened stays null, and ask then uses the manual settings.
    if (session_ != nullptr) {
      ::WinHttpSetTimeouts(session_, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs);
    }
  }
  ~ScriptProxy() {
    if (session_ != nullptr) ::WinHttpCloseHandle(session_);
  }
  // The object owns the session handle; a copy would close it twice.
  ScriptProxy(const ScriptProxy&) = delete;
  ScriptProxy& operator=(const ScriptProxy&) = delete;

  ProxyChoice find(const RequestUrl& target) {
    // The key holds the scheme and host header but no path, so requests to one host share an
    // answer, while http and https are asked separately.
    const std::string key = std::string(target.tls ? "https://" : "http://") + target.host_header + "/";
    // The lock is held while WinHTTP is asked, so two threads cannot ask for the same key twice.
    // The price is that other lookups, even of known hosts, wait for a slow script.
    std::lock_guard lock(mutex_);
    auto known = answers_.find(key);
    if (known == answers_.end()) known = answers_.emplace(key, ask(key, target)).first;
    return known->second;
  }

 private:
  // Called with the mutex held. Its result is stored whatever it is, so a fallback or an error
  // also lasts for the rest of the run.
  ProxyChoice ask(const std::string& url, const RequestUrl& target) {
    if (session_ == nullptr) return proxy_from_system_settings(settings_, target);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // `options` keeps a bare pointer into this string, so it must live until WinHttpGetProxyForUrl
    // returns.
    std::wstring script = widen(settings_.auto_config_url);
    // Detection and an explicit script URL can both be set; WinHTTP then tries detection first.
    if (settings_.auto_detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!script.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = script.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wide_url = widen(url);
    if (!::WinHttpGetProxyForUrl(session_, wide_url.c_str(), &options, &info)) {
      return proxy_from_system_settings(settings_, target);
    }
    // Both strings are copied before the WinHTTP memory is freed, and the checks below use only
    // the copies.
    const std::string list = narrow(info.lpszProxy);
    const std::string bypass = narrow(info.lpszProxyBypass);
    free_winhttp_text(info.lpszProxy);
    free_winhttp_text(info.lpszProxyBypass);
    // A script that answers "no proxy" is obeyed: the target goes direct, without a fallback to
    // the manual settings.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || bypasses_system_proxy(bypass, target.host)) {
      return std::optional<ProxyServer>{};
    }
    return pick_system_proxy(list, target.tls);
  }

  const SystemProxySettings settings_;
  HINTERNET session_ = nullptr;
  std::mutex mutex_;
  // Guarded by mutex_. Entries are never removed, so the map grows with the number of distinct
  // hosts.
  std::map<std::string, ProxyChoice> answers_;
};

FindProxy settings_proxy(SystemProxySettings settings) {
  if (settings.needs_script()) {
    // std::function needs a copyable callable and ScriptProxy is not one. Through the shared
    // pointer, all copies of the function use one session and one set of answers.
    auto script = std::make_shared<ScriptProxy>(std::move(settings));
    return [script](const RequestUrl& target) { return script->find(target); };
  }
  if (settings.proxy.empty()) return {};
  return [settings = std::move(settings)](const RequestUrl& target) {
    return proxy_from_system_settings(settings, target);
  };
}

}  // namespace

// Only copies the text; the strings in `config` still belong to the caller.
SystemProxySettings system_settings_from(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config) {
  SystemProxySettings settings;
  settings.proxy = narrow(config.lpszProxy);
  settings.bypass = narrow(config.lpszProxyBypass);
  settings.auto_config_url = narrow(config.lpszAutoConfigUrl);
  settings.auto_detect = config.fAutoDetect != FALSE;
  return settings;
}

SystemProxySettings read_system_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  // On failure the default settings ask for no script and name no proxy, so settings_proxy returns
  // an empty function and connections go direct.
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  SystemProxySettings settings = system_settings_from(config);
  free_winhttp_text(config.lpszProxy);
  free_winhttp_text(config.lpszProxyBypass);
  free_winhttp_text(config.lpszAutoConfigUrl);
  return settings;
}

const FindProxy& system_proxy() {
  // A local static is initialised once even when several threads call first, so later changes to
  // the environment or the user's settings have no effect.
  static const FindProxy find = []() -> FindProxy {
    ProxyEnvironment environment = ProxyEnvironment::read(platform::environment_variable);
    // One proxy variable is enough to shut out the system settings entirely. With only http_proxy
    // set, an https target goes direct even if the user's settings name a proxy. A no_proxy value
    // alone does not count.
    if (environment.names_a_proxy()) return environment_proxy(std::move(environment));
    return settings_proxy(read_system_proxy_settings());
  }();
  return find;
}

}  // namespace kc::net
