#pragma once
// Which HTTP proxy, if any, a connection goes through: the environment's rules,
// the Windows user's proxy settings, and the proxy URL itself. Pure: nothing here
// opens a connection or reads the environment behind the caller's back.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "util/error.hpp"

namespace kc::net {

// An HTTP proxy as a connection needs it.
struct ProxyServer {
  std::string host;  // name or address (no IPv6 brackets)
  std::string port;  // decimal
  // Whole value of the Proxy-Authorization header ("Basic ..."), empty for none.
  // A credential: it never reaches a log line, the console or an error text.
  std::string authorization;

  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// The proxy for a target URL: nothing for a direct connection, an error when
// the setting that applies cannot be used (the connection then fails as a
// network failure rather than quietly going around the proxy).
using ProxyChoice = Result<std::optional<ProxyServer>>;
// Chooses the proxy for each target; any thread. An empty function: always direct.
using FindProxy = std::function<ProxyChoice(const RequestUrl& target)>;

// A proxy URL: "http://[user[:password]@]host[:port]", the scheme optional.
// The port defaults to 1080; user and password are percent-decoded and sent as
// Basic credentials. Other schemes (a TLS or SOCKS proxy) are not supported.
// Error texts never repeat the URL, which may hold a password.
Result<ProxyServer> parse_proxy_url(std::string_view text);

// The proxy variables as the environment has them, read once. Lower case wins
// over upper case, and an empty value counts as unset.
struct ProxyEnvironment {
  std::string https_proxy;  // https and wss
  std::string http_proxy;   // http and ws
  std::string all_proxy;    // either, when its own is unset
  std::string no_proxy;

  // A variable's value when it is set (the process's environment in the program).
  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  static ProxyEnvironment read(const Lookup& lookup);
  // Some variable names a proxy.
  bool names_a_proxy() const { return !https_proxy.empty() || !http_proxy.empty() || !all_proxy.empty(); }
};

// Whether `no_proxy` sends `host` direct. The list is separated by commas or
// white space; "*" alone matches every host. An entry matches a host name
// equal to it or ending in "." and it (a leading "." is ignored); an IP address
// matches an equal address or, with "/bits", every address in that range.
// Case-insensitive; IPv6 in brackets or without; a trailing "." on a name is
// ignored.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The environment's proxy for `target`; nothing when no variable applies or
// NO_PROXY matches.
ProxyChoice proxy_from_environment(const ProxyEnvironment& environment, const RequestUrl& target);

// proxy_from_environment as a FindProxy; empty (direct) when no variable names a proxy.
FindProxy environment_proxy(ProxyEnvironment environment);

// The proxy settings of the Windows user, as WinHTTP reports them (UTF-8).
struct SystemProxySettings {
  // "host:port" for every scheme, or "http=host:port;https=host:port".
  std::string proxy;
  // Hosts that go direct, separated by ";": names and addresses with "*"
  // wildcards, and "<local>" for every name without a dot.
  std::string bypass;
  std::string auto_config_url;  // a proxy script to run for each URL
  bool auto_detect = false;     // look for a proxy script on the network
  bool needs_script() const { return auto_detect || !auto_config_url.empty(); }
};

// The manual proxy of `settings` for `target`, after its bypass list.
ProxyChoice proxy_from_system_settings(const SystemProxySettings& settings, const RequestUrl& target);
// Whether a WinHTTP bypass list sends `host` direct.
bool bypasses_system_proxy(std::string_view bypass, std::string_view host);
// A WinHTTP proxy list ("host:port", "https=host:port;http=...", entries
// separated by ";" or white space) for one target: the entry of its scheme,
// else an entry for every scheme. Nothing when neither is there.
ProxyChoice pick_system_proxy(std::string_view list, bool tls);

// The program's choice: the environment when it names a proxy, else on
// Windows the user's system settings, else direct. Made on the first call,
// from the environment as it is then, and shared by every connection after.
const FindProxy& system_proxy();

}  // namespace kc::net
