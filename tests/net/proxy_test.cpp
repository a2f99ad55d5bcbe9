// Which proxy a connection takes: the environment's variables with their
// precedence, the NO_PROXY list, proxy URLs with credentials, and the Windows
// user's manual settings as WinHTTP reports them.
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kc::net {
namespace {

RequestUrl target(const char* url) {
  Result<RequestUrl> parsed = parse_request_url(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return parsed.ok() ? *parsed : RequestUrl{};
}

ProxyEnvironment environment(std::map<std::string, std::string> variables) {
  return ProxyEnvironment::read([&variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// The proxy host:port chosen, "direct", or "error".
std::string chosen(const ProxyChoice& choice) {
  if (!choice) return "error";
  if (!*choice) return "direct";
  return (*choice)->host + ":" + (*choice)->port;
}

struct EnvironmentCase {
  std::map<std::string, std::string> variables;
  const char* url;
  const char* expected;
};

class ProxyEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ProxyEnvironmentTest, ChoosesByScheme) {
  const EnvironmentCase& c = GetParam();
  EXPECT_EQ(chosen(proxy_from_environment(environment(c.variables), target(c.url))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{{}, "https://chat.example/", "direct"},
        // https (and wss) take https_proxy, http (and ws) http_proxy.
        EnvironmentCase{{{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}}, "https://chat.example/", "s:1"},
        EnvironmentCase{{{"https_proxy", "http://s:1"}, {"http_proxy", "http://p:2"}}, "http://chat.example/", "p:2"},
        EnvironmentCase{{{"https_proxy", "http://s:1"}}, "http://chat.example/", "direct"},
        // Lower case first, then upper case; an empty value counts as unset.
        EnvironmentCase{{{"HTTPS_PROXY", "http://S:1"}}, "https://chat.example/", "S:1"},
        EnvironmentCase{{{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}}, "https://c.example/", "s:1"},
        EnvironmentCase{{{"https_proxy", ""}, {"HTTPS_PROXY", "http://S:1"}}, "https://c.example/", "S:1"},
        EnvironmentCase{{{"HTTP_PROXY", "http://P:2"}}, "http://chat.example/", "P:2"},
        EnvironmentCase{{{"https_proxy", ""}}, "https://chat.example/", "direct"},
        // all_proxy when the scheme's own is unset.
        EnvironmentCase{{{"all_proxy", "http://a:3"}}, "https://chat.example/", "a:3"},
        EnvironmentCase{{{"ALL_PROXY", "http://A:3"}, {"http_proxy", "http://p:2"}}, "http://c.example/", "p:2"},
        EnvironmentCase{{{"ALL_PROXY", "http://A:3"}, {"http_proxy", "http://p:2"}}, "https://c.example/", "A:3"},
        // NO_PROXY, lower case first; NO_PROXY only ever sends a host direct.
        EnvironmentCase{{{"all_proxy", "http://a:3"}, {"no_proxy", "chat.example"}}, "https://chat.example/", "direct"},
        EnvironmentCase{{{"all_proxy", "http://a:3"}, {"NO_PROXY", "chat.example"}}, "https://chat.example/", "direct"},
        EnvironmentCase{{{"all_proxy", "http://a:3"}, {"no_proxy", "other.example"}, {"NO_PROXY", "chat.example"}},
                        "https://chat.example/", "a:3"},
        EnvironmentCase{{{"no_proxy", "*"}}, "https://chat.example/", "direct"},
        // A proxy without a scheme is an http proxy; without a port, on 1080.
        EnvironmentCase{{{"http_proxy", "proxy.office"}}, "http://chat.example/", "proxy.office:1080"},
        EnvironmentCase{{{"http_proxy", "http://[fd00::1]:3128/"}}, "http://chat.example/", "fd00::1:3128"},
        // A setting that cannot be used fails the connection rather than going around the proxy.
        EnvironmentCase{{{"https_proxy", "socks5://s:1"}}, "https://chat.example/", "error"},
        EnvironmentCase{{{"https_proxy", "https://s:1"}}, "https://chat.example/", "error"},
        EnvironmentCase{{{"https_proxy", "http://s:99999"}}, "https://chat.example/", "error"},
        EnvironmentCase{{{"https_proxy", "http://"}}, "https://chat.example/", "error"}));

struct BypassCase {
  const char* no_proxy;
  const char* host;
  bool direct;
};

class NoProxyTest : public ::testing::TestWithParam<BypassCase> {};

TEST_P(NoProxyTest, Matches) {
  EXPECT_EQ(bypasses_proxy(GetParam().no_proxy, GetParam().host), GetParam().direct)
      << "NO_PROXY=" << GetParam().no_proxy << " host " << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTest,
    ::testing::Values(
        BypassCase{"", "chat.example", false},
        BypassCase{"*", "chat.example", true},
        BypassCase{"*", "10.0.0.1", true},
        // Names: the host itself and every name under it, never a mere suffix of letters.
        BypassCase{"example.com", "example.com", true},
        BypassCase{"example.com", "chat.example.com", true},
        BypassCase{".example.com", "chat.example.com", true},
        BypassCase{".example.com", "example.com", true},
        BypassCase{"example.com", "badexample.com", false},
        BypassCase{"chat.example.com", "example.com", false},
        BypassCase{"Example.COM", "CHAT.example.com", true},
        BypassCase{"example.com.", "chat.example.com", true},
        BypassCase{"example.com", "chat.example.com.", true},
        // Lists: commas and white space.
        BypassCase{"a.example, localhost ,b.example", "localhost", true},
        BypassCase{"a.example b.example\tc.example", "c.example", true},
        BypassCase{",,", "chat.example", false},
        // Addresses, and ranges of them.
        BypassCase{"127.0.0.1", "127.0.0.1", true},
        BypassCase{"127.0.0.1", "127.0.0.2", false},
        BypassCase{"10.0.0.0/8", "10.20.30.40", true},
        BypassCase{"10.0.0.0/8", "11.0.0.1", false},
        BypassCase{"192.168.1.0/24", "192.168.1.255", true},
        BypassCase{"192.168.1.0/24", "192.168.2.1", false},
        BypassCase{"0.0.0.0/0", "8.8.8.8", true},
        BypassCase{"10.0.0.0/x", "10.0.0.1", false},
        BypassCase{"::1", "::1", true},
        BypassCase{"[::1]", "::1", true},
        BypassCase{"::1", "[::1]", true},
        BypassCase{"fd00::/8", "fd12:3456::1", true},
        BypassCase{"fd00::/8", "fe80::1", false},
        BypassCase{"10.0.0.0/8", "fd00::1", false},
        // A name entry never matches an address, nor an address entry a name.
        BypassCase{"localhost", "127.0.0.1", false},
        BypassCase{"127.0.0.1", "localhost", false}));

TEST(ProxyUrlTest, CredentialsBecomeBasicAuthorizationAndNeverAnErrorText) {
  Result<ProxyServer> proxy = parse_proxy_url("http://olga:p%40ss%3Aword@proxy.office:3128");
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  EXPECT_EQ(proxy->host, "proxy.office");
  EXPECT_EQ(proxy->port, "3128");
  // base64("olga:p@ss:word")
  EXPECT_EQ(proxy->authorization, "Basic b2xnYTpwQHNzOndvcmQ=");

  Result<ProxyServer> user_only = parse_proxy_url("http://olga@proxy.office:3128");
  ASSERT_TRUE(user_only.ok());
  EXPECT_EQ(user_only->authorization, "Basic b2xnYTo=");
  EXPECT_TRUE(parse_proxy_url("http://proxy.office:3128")->authorization.empty());

  for (const char* bad : {"socks5://olga:secret-word@proxy:1", "http://olga:secret-word@proxy:0",
                          "http://olga:secret-word@proxy:1\n", "http://olga:secret-word@:1"}) {
    Result<ProxyServer> refused = parse_proxy_url(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::Network);
    EXPECT_EQ(refused.error().text().find("secret-word"), std::string::npos) << refused.error().text();
  }
  ProxyChoice from_environment =
      proxy_from_environment(environment({{"https_proxy", "ftp://olga:secret-word@proxy:1"}}), target("https://c/"));
  ASSERT_FALSE(from_environment.ok());
  EXPECT_EQ(from_environment.error().text().find("secret-word"), std::string::npos);
}

TEST(ProxyVariablesTest, NamesAProxyOnlyWhenAProxyVariableIsSet) {
  EXPECT_FALSE(environment({}).names_a_proxy());
  EXPECT_FALSE(environment({{"no_proxy", "*"}, {"https_proxy", ""}}).names_a_proxy());
  EXPECT_TRUE(environment({{"ALL_PROXY", "http://a:1"}}).names_a_proxy());
  // No proxy: an empty function, so every connection goes direct at no cost.
  EXPECT_FALSE(static_cast<bool>(environment_proxy(environment({{"no_proxy", "x"}}))));
  FindProxy find = environment_proxy(environment({{"https_proxy", "http://s:1"}}));
  ASSERT_TRUE(static_cast<bool>(find));
  EXPECT_EQ(chosen(find(target("https://chat.example/"))), "s:1");
}

struct SystemCase {
  const char* proxy;
  const char* bypass;
  const char* url;
  const char* expected;
};

class SystemProxySettingsTest : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemProxySettingsTest, ChoosesLikeWinHttp) {
  SystemProxySettings settings;
  settings.proxy = GetParam().proxy;
  settings.bypass = GetParam().bypass;
  EXPECT_EQ(chosen(proxy_from_system_settings(settings, target(GetParam().url))), GetParam().expected)
      << GetParam().proxy << " | " << GetParam().bypass << " | " << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SystemProxySettingsTest,
    ::testing::Values(
        SystemCase{"", "", "https://chat.example/", "direct"},
        SystemCase{"proxy.office:8080", "", "https://chat.example/", "proxy.office:8080"},
        SystemCase{"proxy.office:8080", "", "http://chat.example/", "proxy.office:8080"},
        SystemCase{"http://proxy.office:8080", "", "http://chat.example/", "proxy.office:8080"},
        // Per-scheme entries; a scheme without one goes direct.
        SystemCase{"http=p1:80;https=p2:443", "", "https://chat.example/", "p2:443"},
        SystemCase{"HTTP=p1:80 HTTPS=p2:443", "", "http://chat.example/", "p1:80"},
        SystemCase{"http=p1:80", "", "https://chat.example/", "direct"},
        SystemCase{"socks=s:1080;http=p1:80", "", "http://chat.example/", "p1:80"},
        // The bypass list: names with wildcards, addresses, "<local>".
        SystemCase{"p:1", "<local>", "http://intranet/", "direct"},
        SystemCase{"p:1", "<local>", "http://chat.example/", "p:1"},
        SystemCase{"p:1", "*.example;10.*", "https://chat.example/", "direct"},
        SystemCase{"p:1", "*.example;10.*", "https://10.1.2.3/", "direct"},
        SystemCase{"p:1", "*.example;10.*", "https://example/", "p:1"},
        SystemCase{"p:1", "CHAT.Example", "https://chat.example/", "direct"},
        SystemCase{"p:1", "http://chat.example:8080", "https://chat.example/", "direct"},
        SystemCase{"p:1", "*chat*", "https://mychat.example/", "direct"},
        SystemCase{"p:1", "127.0.0.1; localhost", "http://localhost:8080/", "direct"},
        SystemCase{"p:1", "<local>", "http://[::1]:8080/", "p:1"},
        SystemCase{"p:0", "", "http://chat.example/", "error"}));

}  // namespace
}  // namespace kc::net
