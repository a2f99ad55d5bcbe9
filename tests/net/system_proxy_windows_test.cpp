// The Windows user's proxy settings as WinHTTP hands them over: its structure's
// wide strings become the settings the proxy choice reads. Built for Windows
// only and run under Wine, whose WinHTTP reads a prefix with no proxy set.
#ifdef _WIN32

#include "net/system_proxy_windows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kc::net {
namespace {

RequestUrl target(const char* url) { return *parse_request_url(url); }

std::string chosen(const ProxyChoice& choice) {
  if (!choice) return "error";
  if (!*choice) return "direct";
  return (*choice)->host + ":" + (*choice)->port;
}

TEST(SystemProxyWindowsTest, WinHttpSettingsBecomeTheProxyChoice) {
  std::wstring proxy = L"http=proxy.office:8080;https=secure.office:3128";
  std::wstring bypass = L"*.intranet;<local>";
  std::wstring script = L"http://wpad.office/proxy.pac";
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  config.lpszProxy = proxy.data();
  config.lpszProxyBypass = bypass.data();
  config.lpszAutoConfigUrl = script.data();
  config.fAutoDetect = TRUE;

  const SystemProxySettings settings = system_settings_from(config);
  EXPECT_EQ(settings.proxy, "http=proxy.office:8080;https=secure.office:3128");
  EXPECT_EQ(settings.bypass, "*.intranet;<local>");
  EXPECT_EQ(settings.auto_config_url, "http://wpad.office/proxy.pac");
  EXPECT_TRUE(settings.auto_detect);
  EXPECT_TRUE(settings.needs_script());

  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("https://chat.example/"))), "secure.office:3128");
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("http://chat.example/"))), "proxy.office:8080");
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("https://wiki.intranet/"))), "direct");
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("http://printer/"))), "direct");
}

TEST(SystemProxyWindowsTest, EmptySettingsMeanDirect) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  const SystemProxySettings settings = system_settings_from(config);
  EXPECT_TRUE(settings.proxy.empty());
  EXPECT_FALSE(settings.needs_script());
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("https://chat.example/"))), "direct");
}

TEST(SystemProxyWindowsTest, TheUsersSettingsAreReadThroughWinHttp) {
  // The test prefix sets no proxy: WinHTTP answers, and the answer is direct.
  const SystemProxySettings settings = read_system_proxy_settings();
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target("https://chat.example/"))), "direct")
      << settings.proxy;
}

}  // namespace
}  // namespace kc::net

#endif  // _WIN32
